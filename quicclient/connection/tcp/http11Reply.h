#pragma once

#include <string>

namespace quicclient::client {

// One field of a response head: the name as the server wrote it and the value
// without the blanks around it.
struct Http11Field {
    std::string name;
    std::string value;
};

} // namespace quicclient::client
