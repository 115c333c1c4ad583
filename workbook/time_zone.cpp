#include "time_zone.h"

#include <cstdlib>
#include <ctime>

namespace workbook {

void readTimeZoneOnce()
{
    // Not overwritten: a zone the user chose stays theirs.
    ::setenv("TZ", ":/etc/localtime", 0);
    ::tzset();
}

} // namespace workbook
