#include "station/pg_connection.h"

#include <libpq-fe.h>

#include <algorithm>

#include "station/station_platform.h"

namespace kelvo {

namespace {

constexpr const char* kHidden = "********";

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
    if (what.empty()) return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// Hides what follows `key` up to the first character in `ends`.
void hideAfter(std::string& text, const std::string& key, const char* ends) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const std::size_t from = at + key.size();
        const std::size_t to = std::min(text.find_first_of(ends, from), text.size());
        if (to > from) text.replace(from, to - from, kHidden);
    }
}

// libpq's message on one line: "FATAL:  database ..." and the trailing line end folded.
std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\t', ' ');
    replaceAll(text, "  ", " ");
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

std::string withoutPassword(std::string text, const std::string& conninfo) {
    char* parseError = nullptr;
    if (PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &parseError)) {
        for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
            // Too short a password would hide letters of every word; the patterns below still
            // take it out of an echoed connection string.
            if (std::string(o->keyword) == "password" && o->val != nullptr && std::string(o->val).size() >= 4)
                replaceAll(text, o->val, kHidden);
        }
        PQconninfoFree(options);
    }
    PQfreemem(parseError);
    hideAfter(text, "password=", " \t\n&'\"");
    // postgresql://user:password@host: the part between the first ':' and '@' after the scheme.
    for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
        const std::size_t colon = text.find(':', at + 3);
        const std::size_t atSign = text.find('@', at + 3);
        const std::size_t end = text.find_first_of(" \t\n/'\"", at + 3);
        if (colon != std::string::npos && atSign != std::string::npos && colon < atSign &&
            (end == std::string::npos || atSign < end))
            text.replace(colon + 1, atSign - colon - 1, kHidden);
    }
    return text;
}

PgResult::PgResult(pg_result* result) : result_(result) {}

void PgResult::Clear::operator()(pg_result* result) const {
    PQclear(result);
}

int PgResult::rows() const {
    return result_ ? PQntuples(result_.get()) : 0;
}

bool PgResult::isNull(int row, int column) const {
    return !result_ || row >= rows() || column >= PQnfields(result_.get()) ||
           PQgetisnull(result_.get(), row, column) != 0;
}

std::string PgResult::text(int row, int column) const {
    return isNull(row, column) ? std::string() : std::string(PQgetvalue(result_.get(), row, column));
}

std::optional<std::string> PgResult::textOrNull(int row, int column) const {
    if (isNull(row, column)) return std::nullopt;
    return text(row, column);
}

std::optional<std::uint64_t> PgResult::number(int row, int column) const {
    const std::string value = text(row, column);
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(value);
}

PgConnection::~PgConnection() {
    close();
}

void PgConnection::close() {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
}

bool PgConnection::open(const std::string& conninfo, const LedgerLimits& limits,
                        const std::string& applicationName, std::string& error) {
    close();
    conninfo_ = conninfo;
    // Ours first: the connection string, expanded last, may set any of them otherwise.
    const std::string connectS = std::to_string(std::max<std::uint32_t>(2, (limits.connectMs + 999) / 1000));
    const std::string idle = std::to_string(limits.keepaliveIdleS);
    const std::string interval = std::to_string(limits.keepaliveIntervalS);
    const std::string count = std::to_string(limits.keepaliveCount);
    // Data sent and not acknowledged for as long as the keepalives take: the connection is dead.
    const std::string unacknowledged =
        std::to_string(1000 * (limits.keepaliveIdleS + limits.keepaliveIntervalS * limits.keepaliveCount));
    const char* keywords[] = {"connect_timeout",           "keepalives",       "keepalives_idle",
                              "keepalives_interval",       "keepalives_count", "tcp_user_timeout",
                              "fallback_application_name", "dbname",           nullptr};
    const char* values[] = {connectS.c_str(),
                            "1",
                            idle.c_str(),
                            interval.c_str(),
                            count.c_str(),
                            unacknowledged.c_str(),
                            applicationName.c_str(),
                            conninfo.c_str(),
                            nullptr};
    conn_ = PQconnectdbParams(keywords, values, 1);
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) {
        // The server's notices ("already exists, skipping") are not for the operator's screen.
        PQsetNoticeProcessor(
            conn_, [](void*, const char*) {}, nullptr);
        // The server probes its end the same way: a station whose PC lost power or whose cable was
        // pulled is let go in seconds (its name and its locks with it), not after the server's
        // default of two hours, so that it can come back under its name. Over a local socket the
        // server ignores these; a server that refuses them is still a ledger.
        PgResult ignored;
        std::string refused;
        if (call("SELECT set_config('tcp_keepalives_idle', $1, false), "
                 "set_config('tcp_keepalives_interval', $2, false), "
                 "set_config('tcp_keepalives_count', $3, false), set_config('tcp_user_timeout', $4, false)",
                 {idle, interval, count, unacknowledged}, ignored, limits.connectMs,
                 refused) == PgCall::broken) {
            error = refused;
            return false;
        }
        return true;
    }
    error = conn_ != nullptr ? withoutPassword(oneLine(PQerrorMessage(conn_)), conninfo) : "out of memory";
    close();
    return false;
}

PgCall PgConnection::call(const std::string& sql, const PgParams& params, PgResult& result,
                          std::uint32_t waitMs, std::string& error) {
    result = PgResult();
    if (conn_ == nullptr) {
        error = "not connected";
        return PgCall::broken;
    }
    std::vector<const char*> values;
    for (const std::optional<std::string>& p : params) values.push_back(p ? p->c_str() : nullptr);
    const int sent = params.empty() ? PQsendQuery(conn_, sql.c_str())
                                    : PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()),
                                                        nullptr, values.data(), nullptr, nullptr, 0);
    const std::uint32_t start = tickCount();
    bool answered = sent != 0;
    PGresult* last = nullptr;
    while (answered) {
        while (PQisBusy(conn_) != 0) {
            const std::uint32_t spent = elapsedSince(start);
            if (spent >= waitMs) {
                answered = false;
                error = "no answer within " + std::to_string(waitMs) + " ms";
                break;
            }
            waitForSocket(PQsocket(conn_), waitMs - spent);
            if (PQconsumeInput(conn_) == 0) {
                answered = false;
                break;
            }
        }
        if (!answered) break;
        PGresult* next = PQgetResult(conn_);
        if (next == nullptr) break;
        PQclear(last);
        last = next;
    }
    result = PgResult(last);
    const ExecStatusType status = last != nullptr ? PQresultStatus(last) : PGRES_FATAL_ERROR;
    if (answered && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)) return PgCall::done;
    if (answered && PQstatus(conn_) == CONNECTION_OK) {
        error = withoutPassword(oneLine(PQresultErrorMessage(last)), conninfo_);
        return PgCall::refused;
    }
    if (error.empty()) error = withoutPassword(oneLine(PQerrorMessage(conn_)), conninfo_);
    if (error.empty()) error = "the connection was lost";
    close();
    return PgCall::broken;
}

std::string PgConnection::describe() const {
    if (conn_ == nullptr) return "";
    const std::string host = PQhost(conn_) != nullptr ? PQhost(conn_) : "";
    const std::string port = PQport(conn_) != nullptr ? PQport(conn_) : "";
    return "database " + std::string(PQdb(conn_)) + " as " + PQuser(conn_) + " on " + host +
           (port.empty() ? "" : ":" + port);
}

}  // namespace kelvo
