// Paths and errors of the POSIX layer's file operations: the file-system
// form of a Windows path, and the Windows error for an errno.
//
// Paths arrive behind the long-path prefix "\\?\", which is dropped here; the
// rest crosses to the file system as bytes (posix_text.cpp).
#include <errno.h>

#include "posix_handle.h"

DWORD TranslateErrno(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_DIRECTORY;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case EIO:
        return ERROR_IO_DEVICE;
    default:
        return ERROR_GEN_FAILURE;
    }
}

BOOL ConvertToNativePath(LPCWSTR path, char *native)
{
    if (path == NULL) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (path[0] == u'\\' && path[1] == u'\\' && path[2] == u'?' && path[3] == u'\\')
        path += 4;
    if (path[0] == 0 || EncodeNativeText(path, native, NATIVE_PATH_BYTES) < 0) {
        SetLastErrorCode(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}
