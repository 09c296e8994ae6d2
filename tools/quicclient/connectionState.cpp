/*
 * Maps the client's connection state to yes/no answers and its last failure to a sentence for the
 * user. The two reason functions share failureText, which adds advice on certificates. Each call
 * reads the client afresh, so two calls in a row may see different states.
 */
#include "connectionState.h"
#include "trustFile.h"

#include "quicclient/client/NaloQuicClient.h"

namespace nalo::tools {

namespace {

using quicclient::client::ConnectionState;

// The library's reason, with what to do about it where the tool knows more.
std::string failureText(quicclient::client::NaloQuicClient& client)
{
    const std::string reason = client.lastFailure().reason;
    if (reason.empty()) return "the connection ended";
    // rfind with position 0 is a prefix test: it matches only at the start of the reason.
    if (reason.rfind("certificate not trusted", 0) == 0)
        return reason + " (trusted: " + trustedCertificatesText() +
               "; trust the server's CA with --ca FILE or SSL_CERT_FILE)";
    return reason;
}

} // namespace

bool isUsable(quicclient::client::NaloQuicClient& client)
{
    return client.connectionState() == ConnectionState::Connected;
}

bool isReconnecting(quicclient::client::NaloQuicClient& client)
{
    return client.connectionState() == ConnectionState::Reconnecting;
}

bool hasEnded(quicclient::client::NaloQuicClient& client)
{
    // The state is read once so that both comparisons judge the same value.
    const ConnectionState state = client.connectionState();
    return state == ConnectionState::Failed || state == ConnectionState::Closed;
}

std::string notUsableReason(quicclient::client::NaloQuicClient& client, const std::string& where,
                            long long waitedMs)
{
    // An ended connection has a reason to quote; one still trying has merely run out of the
    // caller's waiting time, so the wait is reported instead.
    if (hasEnded(client)) {
        const std::string text = failureText(client);
        if (text.rfind("no answer from", 0) == 0)
            return "could not connect to " + where + ": " + text +
                   " (is the server up on that UDP port? a firewall may drop UDP)";
        return "could not connect to " + where + ": " + text;
    }
    return "no usable connection to " + where + " within " + std::to_string(waitedMs) +
           " ms: nothing answered (is the server up on that UDP port?)";
}

std::string lostReason(quicclient::client::NaloQuicClient& client)
{
    if (client.connectionState() != ConnectionState::Failed) return "the connection was closed";
    // Some of the library's reasons say so already ("connection lost: no
    // answer from ...").
    const std::string text = failureText(client);
    const std::string lost = "connection lost: ";
    // Keeps the prefix from appearing twice: "connection lost: X" is returned as it is, and a bare
    // "X" becomes "connection lost: X".
    return text.rfind(lost, 0) == 0 ? text : lost + text;
}

} // namespace nalo::tools
