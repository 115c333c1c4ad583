#include "interaction_handler.h"

#include <com/sun/star/document/BrokenPackageRequest.hpp>
#include <com/sun/star/document/FilterOptionsRequest.hpp>
#include <com/sun/star/task/PasswordRequest.hpp>
#include <com/sun/star/task/XInteractionAbort.hpp>
#include <com/sun/star/task/XInteractionDisapprove.hpp>
#include <com/sun/star/task/XInteractionRequest.hpp>
#include <cppuhelper/implbase1.hxx>
#include <rtl/ustring.hxx>

namespace workbook::office {

namespace {

using css::uno::Reference;
using css::uno::UNO_QUERY;

class RefusingHandler : public cppu::WeakImplHelper1<css::task::XInteractionHandler> {
public:
    explicit RefusingHandler(std::shared_ptr<InteractionLog> log) : m_log(std::move(log)) {}

    void SAL_CALL handle(const Reference<css::task::XInteractionRequest>& request) override
    {
        if (!request.is()) return;
        const css::uno::Any what = request->getRequest();
        {
            std::lock_guard guard(m_log->lock);
            css::task::PasswordRequest password;
            css::document::BrokenPackageRequest broken;
            css::document::FilterOptionsRequest options;
            if (what >>= password) m_log->password = true;
            else if (what >>= broken) m_log->brokenPackage = true;
            else if (what >>= options) m_log->filterOptions = true;
            else m_log->other = OUStringToOString(what.getValueTypeName(), RTL_TEXTENCODING_UTF8).getStr();
        }
        // Abort where offered, else say no: never approve, never enter a password.
        const auto continuations = request->getContinuations();
        for (const auto& c : continuations) {
            Reference<css::task::XInteractionAbort> abort(c, UNO_QUERY);
            if (abort.is()) {
                abort->select();
                return;
            }
        }
        for (const auto& c : continuations) {
            Reference<css::task::XInteractionDisapprove> no(c, UNO_QUERY);
            if (no.is()) {
                no->select();
                return;
            }
        }
    }

private:
    std::shared_ptr<InteractionLog> m_log;
};

} // namespace

css::uno::Reference<css::task::XInteractionHandler> refusingHandler(std::shared_ptr<InteractionLog> log)
{
    return new RefusingHandler(std::move(log));
}

} // namespace workbook::office
