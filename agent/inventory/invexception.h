// The one way inventory operations report the exceptions they catch: each caught exception
// becomes one event of the process log with the request's task id. A caught exception may be
// turned into text where it was caught (CaughtFailure) and reported on another thread, so that no
// exception object is shared between threads. Safe from any thread.
#pragma once

#include <exception>
#include <vector>

#include "foundation/ustring.h"

class RequestHandler;

namespace inv_handler {

// A caught exception as its event tells it, without the request it is reported for: plain
// values, copied freely between threads.
struct CaughtFailure {
    enum class Kind {
        kNone,   // nothing was caught
        kXml,    // an XSLT, XML or SAX error of the libraries
        kText,   // a plain text or number thrown by the inventory code
        kLogin,  // a remote login refused
        kSnmp,   // a failed SNMP query
        kOther,  // anything else
    };
    Kind kind = Kind::kNone;
    uString message;  // the exception's own text ("" for kOther)
    int messageId = 0;
    uString data;      // the event's data
    uString taskData;  // the event's task data
    std::vector<uString> args;
    bool withUser = false;  // the event names the signed-in user

    explicit operator bool() const { return kind != Kind::kNone; }
};

// `caught` (called from inside its catch block or with a stored pointer) as its event would say
// it: XSLT, XML and SAX errors and plain texts and numbers as 703 with a data text that starts
// with `prefix`, a refused remote login as 708, a failed SNMP query as 709, anything else as 706.
CaughtFailure describeException(const std::exception_ptr& caught, const uString& prefix);
// Writes the event of `failure` (nothing for kNone) with the task id; `user` is the signed-in
// user, named by the login event.
void reportFailure(const CaughtFailure& failure, const uString& taskId, const uString& user);

// describeException and reportFailure in one.
void reportException(const std::exception_ptr& caught, const uString& prefix, const uString& taskId,
                     const uString& user);
// The same with the task id and user of the request `handler` serves.
void reportException(const std::exception_ptr& caught, const uString& prefix,
                     RequestHandler& handler);

}  // namespace inv_handler
