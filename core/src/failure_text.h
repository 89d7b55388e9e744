#pragma once
// One sentence for a failure of the transfer library, in the words the application and the
// command line share: the service's refusals that a person can act on, the service's own message
// otherwise, unreadable files with the system's reason, and what() for the rest. Connection
// failures and sign-in are worded by each caller for its own setting.
#include <QString>
#include <exception>

namespace ombrel {

QString failureText(const std::exception& error);

}  // namespace ombrel
