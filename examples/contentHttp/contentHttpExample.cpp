// The TCP side of the library: fetches the content list from a content
// service, then makes an HTTP/1.1 GET and a POST. No QUIC connection is
// needed, so the client is made with useQuic false.
//
//   nalo-content-http-example HOST CONTENT_PORT HTTP_PORT [GET_PATH [POST_PATH]]
//
// GET_PATH defaults to "/", POST_PATH to "/echo". Exit status: 0 when all
// three calls answered, 1 when one did not (which one is printed), 2 on a bad
// command line.
#include <quicclient/client/NaloQuicClient.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

bool parsePort(const char* text, uint16_t& port)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value <= 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// The library prints its own progress ("received string length: N") to
// standard output without a line end, so each result starts on a new line.
void show(const char* what, const char* text)
{
    std::printf("\n%s (%zu bytes):\n%s\n", what, std::strlen(text), text);
}

} // namespace

int main(int argc, char** argv)
{
    uint16_t contentPort = 0, httpPort = 0;
    if (argc < 4 || argc > 6 || !parsePort(argv[2], contentPort) || !parsePort(argv[3], httpPort)) {
        std::fprintf(stderr, "usage: %s HOST CONTENT_PORT HTTP_PORT [GET_PATH [POST_PATH]]\n", argv[0]);
        return 2;
    }
    const char* host = argv[1];
    const char* getPath = argc > 4 ? argv[4] : "/";
    const char* postPath = argc > 5 ? argv[5] : "/echo";

    quicclient::client::NaloQuicClient client("", "", /*useQuic=*/false, /*streamCount=*/0);
    if (!client.initialize()) { // with useQuic false this only prepares the HTTP agent
        std::fprintf(stderr, "content-http-example: initialize failed\n");
        return 1;
    }

    // Each call blocks this thread for its exchange (every wait is bounded)
    // and answers an empty text when it fails.
    char* copy = nullptr;
    client.getContentInfos(host, contentPort, &copy);
    // The copy is ours: a new[] array the library never touches again.
    const std::unique_ptr<char[]> list(copy);
    if (list == nullptr || list[0] == '\0') {
        std::fprintf(stderr, "content-http-example: no content list from %s:%u\n", host, contentPort);
        return 1;
    }
    show("content list", list.get());

    // The returned text belongs to the client and stays valid until the next
    // GET on this thread: copy it to keep it.
    const std::string page = client.requestHttp11Get(host, getPath, httpPort, "");
    if (page.empty()) {
        std::fprintf(stderr, "content-http-example: GET http://%s:%u%s answered nothing\n", host, httpPort,
                     getPath);
        return 1;
    }
    show("GET", page.c_str());

    const std::string reply =
        client.requestHttp11Post(host, postPath, httpPort, "{\"example\":\"content-http\"}", "json");
    if (reply.empty()) {
        std::fprintf(stderr, "content-http-example: POST http://%s:%u%s answered nothing\n", host, httpPort,
                     postPath);
        return 1;
    }
    show("POST", reply.c_str());
    std::fprintf(stderr, "content-http-example: ok\n");
    return 0;
}
