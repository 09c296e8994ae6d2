// Reading the qlog files our transport writes: which there are in a
// directory, their JSON text sequences (RFC 7464: each record starts with
// 0x1E) parsed record by record, and how many events of a kind they hold.
// Header-only: only the tests that read qlogs take nlohmann-json.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace nalo::testsupport {

// The ".sqlog" files in dir, sorted by name.
inline std::vector<std::string> qlogFilesIn(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".sqlog") == 0) names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Every record of the file; a record that does not parse throws (which
// fails the test that reads it).
inline std::vector<nlohmann::json> readJsonSeq(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<nlohmann::json> records;
    EXPECT_EQ(text.find('\x1e'), 0u) << path << " does not start with a record separator";
    for (size_t at = text.find('\x1e'); at != std::string::npos;) {
        const size_t next = text.find('\x1e', at + 1);
        records.push_back(
            nlohmann::json::parse(text.substr(at + 1, next == std::string::npos ? next : next - at - 1)));
        at = next;
    }
    return records;
}

// Records whose "name" contains part ("packet_sent" matches
// "transport:packet_sent").
inline size_t eventsNamed(const std::vector<nlohmann::json>& records, const std::string& part)
{
    size_t n = 0;
    for (const auto& r : records)
        if (r.contains("name") && r["name"].get<std::string>().find(part) != std::string::npos) ++n;
    return n;
}

} // namespace nalo::testsupport
