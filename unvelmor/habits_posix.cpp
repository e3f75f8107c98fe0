// The habits of POSIX systems (habits.h): no help argument of their own,
// and "/" between the components of a path.
#include "habits.h"

bool IsSystemHelpArgument(const char *argument)
{
    (void)argument;
    return false;
}

std::string ShowDestinationPath(const std::string &root, const std::string &relative)
{
    if (root.empty() || root.back() == '/')
        return root + relative;
    return root + '/' + relative;
}
