/*
 * Exports the unmangled factory function that loadEntry resolves by name.
 */
#include "office_documents.h"
#include "office_module.h"

extern "C" __attribute__((visibility("default"))) workbook::Application*
brinvale_office_start(const workbook::office::OfficeOptions& options)
{
    // Ownership passes to the unique_ptr in startOfficeApplication.
    return new workbook::office::OfficeApplication(options);
}
