/*
 * Looks up a reply's field by name, first match winning; the pointer is into fields and lasts no
 * longer.
 */
#include "quicclient/connection/tcp/http11Reply.h"

#include "quicclient/connection/tcp/detail/httpHead.h"

namespace quicclient::client {

const std::string* Http11Reply::field(std::string_view name) const
{
    for (const Http11Field& each : fields) {
        if (detail::sameFieldName(each.name, name)) return &each.value;
    }
    return nullptr;
}

} // namespace quicclient::client
