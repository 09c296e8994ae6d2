#pragma once

#include <string>

namespace quicclient::protocol {

// Packet-type names of the media protocol. Namespace-scope const objects have
// internal linkage, so every unit that includes this header has its own copy.
const std::string PCKT_TYPE_MPD = "mpd_";
const std::string PCKT_TYPE_AVFS = "avfs";
const std::string PCKT_TYPE_AVFC = "avfc";
const std::string PCKT_TYPE_STR_ = "str_";
const std::string PCKT_TYPE_VV__ = "vv__";

} // namespace quicclient::protocol
