#include "connectionState.h"

#include "quicclient/client/NaloQuicClient.h"

namespace nalo::tools {

bool isUsable(quicclient::client::NaloQuicClient& client)
{
    quicclient::client::NaloQuicConnection* connection = client.getConnection();
    return connection != nullptr && connection->isConnectionOpened() && connection->isTicketIssued();
}

bool hasEnded(quicclient::client::NaloQuicClient& client)
{
    quicclient::client::NaloQuicConnection* connection = client.getConnection();
    return connection == nullptr || connection->isHandleClosed();
}

std::string notUsableReason(quicclient::client::NaloQuicClient& client, const std::string& where,
                            long long waitedMs)
{
    if (hasEnded(client))
        return "the connection to " + where +
               " ended before it was usable: nothing is listening there, the server refused the role, "
               "or its certificate is not trusted (--ca FILE or SSL_CERT_FILE)";
    return "no usable connection to " + where + " within " + std::to_string(waitedMs) +
           " ms: nothing answered (is the server up on that UDP port?)";
}

std::string lostReason(quicclient::client::NaloQuicClient& client)
{
    if (hasEnded(client)) return "the connection was closed (the server closed it or stopped answering)";
    return "the connection is closing (the server closed it or stopped answering)";
}

} // namespace nalo::tools
