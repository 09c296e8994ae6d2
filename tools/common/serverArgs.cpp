/*
 * Builds a server's option table by placing its own options between the shared ones, so the help
 * lists them in that order.
 */
#include "tools/common/serverArgs.h"

#include <utility>

namespace nalo::tools {

std::vector<OptionDef> serverOptionDefs(const std::string& protocol, std::vector<OptionDef> own,
                                        const std::string& quietHelp)
{
    // These defaults are what parseServerArgs reads when the option is absent.
    std::vector<OptionDef> defs{{"bind", "ADDRESS", "IPv4 or IPv6 address to listen on", "127.0.0.1"},
                                {"port", "PORT", protocol + " port; 0 picks a free one", "0"}};
    for (OptionDef& def : own) defs.push_back(std::move(def));
    defs.push_back({"quiet", "", quietHelp, ""});
    return defs;
}

} // namespace nalo::tools
