// The --json output: one JSON object per run on stdout, built with a real
// JSON library so every text is escaped properly. Each object carries
// "version": the version of its layout (docs/quicclient-json.md), raised
// whenever a key changes meaning or goes; added keys keep it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>

namespace nalo::tools {

using Json = nlohmann::json;

// Writes the object as one line. Text that is not UTF-8 (a server's field, a
// content list) is written with replacement characters rather than failing.
constexpr int kJsonVersion = 1;

inline void printJson(FILE* out, Json object)
{
    object["version"] = kJsonVersion;
    const std::string text = object.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fprintf(out, "%s\n", text.c_str());
    std::fflush(out);
}

} // namespace nalo::tools
