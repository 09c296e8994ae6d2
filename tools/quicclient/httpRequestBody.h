// The body of quicclient post: the BODY argument as written, or with
// --data-binary @FILE a file's bytes and with @- (or -) standard input's,
// every byte as it is (zero bytes, CR LF), up to the library's limit.
#pragma once

#include <string>

namespace nalo::tools {

enum class BodyRead { Ok, TooLarge, Unreadable };

// source: "@FILE", "@-" or "-" for stdin, anything else the body itself. On a
// failure *error says what went wrong.
BodyRead readRequestBody(const std::string& source, std::string& body, std::string* error);

} // namespace nalo::tools
