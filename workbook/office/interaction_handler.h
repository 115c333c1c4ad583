#pragma once
// The interaction handler every load goes through. It refuses every request the
// office makes (password, repair, filter options, anything else) and records what
// was asked, so that a load never waits on a dialog and its failure can be named.

#include <com/sun/star/task/XInteractionHandler.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace workbook::office {

struct InteractionLog {
    bool password = false;        // the file is encrypted
    bool brokenPackage = false;   // the office offered to repair it
    bool filterOptions = false;   // it would load as text, asking for the separators
    std::string other;            // the type of any other request

    std::mutex lock;              // requests arrive on a bridge thread
};

css::uno::Reference<css::task::XInteractionHandler> refusingHandler(std::shared_ptr<InteractionLog> log);

} // namespace workbook::office
