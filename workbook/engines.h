#pragma once
// Starting an engine instance: the seam between the jobs and the engines.

#include "object_model.h"

#include <memory>

namespace workbook {

enum class EngineKind {
    Native,  // in-process OOXML engine (workbook/ooxml)
    Biff8,   // in-process BIFF8 .xls engine (workbook/biff)
    Office,  // headless LibreOffice Calc over UNO (workbook/office)
};

class EngineFactory {
public:
    virtual ~EngineFactory() = default;
    // A new instance of that engine, owned by the caller until Quit().
    // Throws Error{EngineMissing} when the engine is not installed.
    virtual std::unique_ptr<Application> start(EngineKind kind) = 0;
};

// The real engines.
class Engines : public EngineFactory {
public:
    std::unique_ptr<Application> start(EngineKind kind) override;
};

} // namespace workbook
