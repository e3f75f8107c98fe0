// The habits of Windows (habits.h): "/?" asks for the help, and a path is
// written with "\" throughout, the folder the user named included, whatever
// separator they typed.
#include <string.h>

#include "habits.h"

bool IsSystemHelpArgument(const char *argument)
{
    return strcmp(argument, "/?") == 0;
}

std::string ShowDestinationPath(const std::string &root, const std::string &relative)
{
    std::string path = root;
    // "C:" stays the current folder of drive C.
    if (!path.empty() && path.back() != '/' && path.back() != '\\' && path.back() != ':')
        path += '\\';
    path += relative;
    for (char &unit : path) {
        if (unit == '/')
            unit = '\\';
    }
    return path;
}
