#include "host/control_client.h"

#include "host/socket_io.h"

#include <cerrno>

namespace cvhost {

CallResult CallMachine(const std::filesystem::path& socketPath, const Request& request, int replyTimeoutMs) {
    UniqueFd dropped;
    return CallMachineAndHold(socketPath, request, dropped, replyTimeoutMs);
}

CallResult CallMachineAndHold(const std::filesystem::path& socketPath, const Request& request, UniqueFd& connection,
                              int replyTimeoutMs) {
    CallResult result;
    int connectErrno = 0;
    UniqueFd fd = ConnectUnix(socketPath, result.error, &connectErrno);
    if (!fd) {
        // No socket file, or a socket file nobody listens on (left by a machine that died).
        if (connectErrno == ENOENT || connectErrno == ECONNREFUSED) {
            result.outcome = CallResult::Outcome::NotRunning;
        }
        return result;
    }
    std::string header;
    if (!SetTimeouts(fd.get(), replyTimeoutMs, result.error) ||
        !WriteAll(fd.get(), FormatRequest(request), result.error) ||
        !ReadLine(fd.get(), kMaxReplyHeader, header, result.error)) {
        // A machine that stops (or dies) while a request waits closes the connection without a byte of answer.
        const bool closed = errno == ECONNRESET || errno == EPIPE || result.error == kConnectionClosedEarly;
        result.error = closed && header.empty() ? "the machine stopped before it answered"
                                                : "machine did not answer: " + result.error;
        return result;
    }
    std::optional<ReplyHeader> parsed = ParseReplyHeader(header, result.error);
    if (!parsed) {
        return result;
    }
    if (!ReadExact(fd.get(), parsed->length, result.reply.body, result.error)) {
        result.error = "machine's answer is incomplete: " + result.error;
        return result;
    }
    result.reply.kind = parsed->kind;
    result.outcome = CallResult::Outcome::Answered;
    connection = std::move(fd);
    return result;
}

}  // namespace cvhost
