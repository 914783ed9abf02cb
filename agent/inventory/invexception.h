// The one way inventory operations report the exceptions they catch: each caught exception
// becomes one event of the process log with the request's task id. Called from inside a catch
// block; safe from any thread.
#pragma once

#include <exception>

#include "foundation/ustring.h"

class RequestHandler;

namespace inv_handler {

// Writes the event for `caught` (XSLT, XML and SAX errors and plain texts and numbers as 703
// with a data text that starts with `prefix`, a refused remote login as 708, a failed SNMP
// query as 709, anything else as 706). `user` is the signed-in user, used by the login event.
void reportException(const std::exception_ptr& caught, const uString& prefix, const uString& taskId,
                     const uString& user);
// The same with the task id and user of the request `handler` serves.
void reportException(const std::exception_ptr& caught, const uString& prefix,
                     RequestHandler& handler);

}  // namespace inv_handler
