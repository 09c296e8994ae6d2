#include "quicclient/connection/tcp/detail/httpHead.h"

namespace quicclient::client::detail {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

char toLowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
}

std::string_view trimBlanks(std::string_view text)
{
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Calls visit(line) for each line of head, without its line ending.
template <typename Visit>
void forEachLine(std::string_view head, Visit visit)
{
    while (!head.empty()) {
        std::size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        visit(line);
        if (end == std::string_view::npos) break;
        head.remove_prefix(end + 1);
    }
}

// Splits a field line into name and value; false for the status line, folded
// continuation lines and anything else that is not "name: value".
bool splitField(std::string_view line, std::string_view& name, std::string_view& value)
{
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    name = line.substr(0, colon);
    for (char c : name) {
        if (isBlank(c)) return false; // no blanks in or around a field name
    }
    value = trimBlanks(line.substr(colon + 1));
    return true;
}

bool isBodyFramingField(std::string_view name)
{
    return sameFieldName(name, "content-length") || sameFieldName(name, "transfer-encoding") ||
           sameFieldName(name, "content-encoding");
}

// Status code of a status line ("HTTP/1.x NNN ..."), or -1 for anything else.
int responseStatusCode(std::string_view statusLine)
{
    std::string_view line = statusLine.substr(0, statusLine.find('\n'));
    // "HTTP/1.x" then one space and three digits, then a space or the line end.
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') return -1;
    int code = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') return -1;
        code = code * 10 + (line[i] - '0');
    }
    if (line.size() > 12 && line[12] != ' ' && line[12] != '\r') return -1;
    return code;
}

} // namespace

HttpHead::HttpHead(std::string_view text)
{
    bool first = true;
    forEachLine(text, [&](std::string_view line) {
        if (first) {
            statusLine_.assign(line);
            status_ = responseStatusCode(line);
            first = false;
            return;
        }
        std::string_view name;
        std::string_view value;
        if (splitField(line, name, value)) fields_.push_back({std::string(name), std::string(value)});
    });
}

std::vector<std::string_view> HttpHead::values(std::string_view name) const
{
    std::vector<std::string_view> found;
    for (const Http11Field& field : fields_) {
        if (sameFieldName(field.name, name)) found.emplace_back(field.value);
    }
    return found;
}

std::vector<std::string> HttpHead::listElements(std::string_view name) const
{
    std::vector<std::string> elements;
    for (std::string_view rest : values(name)) {
        while (true) {
            const std::size_t comma = rest.find(',');
            std::string_view element = trimBlanks(rest.substr(0, comma));
            if (!element.empty()) {
                std::string lower(element);
                for (char& c : lower) c = toLowerAscii(c);
                elements.push_back(std::move(lower));
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return elements;
}

bool sameFieldName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
    }
    return true;
}

std::string headForDecodedBody(std::string_view head, std::size_t bodyBytes)
{
    std::string result;
    result.reserve(head.size() + 32);
    bool first = true;
    forEachLine(head, [&](std::string_view line) {
        std::string_view name;
        std::string_view value;
        if (!first && splitField(line, name, value) && isBodyFramingField(name)) return;
        if (!first) result += "\r\n";
        result.append(line.data(), line.size());
        first = false;
    });
    result += "\r\nContent-Length: ";
    result += std::to_string(bodyBytes);
    result += HEAD_END;
    return result;
}

} // namespace quicclient::client::detail
