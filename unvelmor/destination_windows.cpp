// The destination on Windows. Every path is used in its long form behind
// "\\?\", so that no name is cut at 260 units and Windows' own clean-up of
// names (trailing dots and spaces dropped, device names) never applies;
// names that would mean something else to other programs are refused
// instead. Each folder on the way is opened without following a reparse
// point and checked to be a plain folder of the name it was asked for (not
// a link, a junction, a file, or a short name for another item), and it is
// held open without delete sharing until the entry is done, so that no
// folder on the way can be renamed, removed or replaced meanwhile.
//
// A file is written to a temporary file in its folder that is marked for
// deletion as soon as it exists: Windows removes it when its handle closes,
// also when the process is ended (Ctrl+C, the console closed,
// TerminateProcess). Once its stream checked out the mark is cleared, the
// file is renamed into place through its handle, replacing only with -o,
// and made read-only through the handle.
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "destination.h"
#include "destination_testing.h"
#include "unvelmor.h"

struct Destination {
    std::wstring root;   // long form; a drive's root keeps its "\"
    HANDLE handle;       // the folder itself, held
};

struct DestinationFolder {
    Destination *destination;
    std::wstring path;           // long form
    std::vector<HANDLE> held;    // every folder below the destination down to this one
};

struct DestinationFile {
    DestinationFolder *folder;
    HANDLE handle;       // the temporary file, marked for deletion until in place
    int fd;              // a descriptor on a second handle, for writing; -1 once closed
    std::wstring leaf;
    std::wstring temporary;
};

// Held while a temporary file is made and marked, and while a file is put
// in place; taken for good when the process is being ended: a console
// event waits for the file in hand, and none follows it.
static CRITICAL_SECTION placing;
static INIT_ONCE placingReady = INIT_ONCE_STATIC_INIT;

static BOOL CALLBACK PreparePlacing(INIT_ONCE *once, void *parameter, void **context)
{
    (void)once;
    (void)parameter;
    (void)context;
    InitializeCriticalSection(&placing);
    return TRUE;
}

void StopDestinationWork(void)
{
    InitOnceExecuteOnce(&placingReady, PreparePlacing, NULL, NULL);
    EnterCriticalSection(&placing);
}

// Fault injection for the tests: Wine cannot make reparse points.
static std::wstring pretendedReparsePoint;

void PretendReparsePoint(const wchar_t *name)
{
    pretendedReparsePoint = name != NULL ? name : L"";
}

static PlaceStatus Done(void)
{
    return PlaceStatus{PLACE_DONE, 0};
}

static PlaceStatus StatusOf(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return PlaceStatus{PLACE_MISSING, (int)error};
    case ERROR_FILENAME_EXCED_RANGE:
        return PlaceStatus{PLACE_TOO_LONG, (int)error};
    case ERROR_DIRECTORY:
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME:
        return PlaceStatus{PLACE_IN_THE_WAY, (int)error};
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return PlaceStatus{PLACE_EXISTS, (int)error};
    default:
        return PlaceStatus{PLACE_FAILED, (int)error};
    }
}

const char *DescribePlaceError(int error)
{
    static char text[512];
    wchar_t wide[256];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  NULL, (DWORD)error, 0, wide, 256, NULL);
    // "Access is denied.\r\n" reads as "Access is denied".
    while (length > 0 && (wide[length - 1] == L'\r' || wide[length - 1] == L'\n' ||
                          wide[length - 1] == L'.' || wide[length - 1] == L' '))
        length--;
    int put = length == 0 ? 0
                          : WideCharToMultiByte(CP_UTF8, 0, wide, (int)length, text,
                                                (int)sizeof text - 1, NULL, NULL);
    if (put <= 0)
        snprintf(text, sizeof text, "Windows error %d", error);
    else
        text[put] = 0;
    return text;
}

// UTF-8 to UTF-16; false when it is not UTF-8.
static bool Widen(const char *text, size_t length, std::wstring *wide)
{
    wide->clear();
    if (length == 0)
        return true;
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, (int)length, NULL, 0);
    if (units <= 0)
        return false;
    wide->resize((size_t)units);
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, (int)length, &(*wide)[0],
                               units) == units;
}

// UTF-16 to UTF-8.
static std::string Narrow(const std::wstring &wide)
{
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), (int)wide.size(), NULL, 0, NULL,
                                    NULL);
    std::string narrow(bytes > 0 ? (size_t)bytes : 0, '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), (int)wide.size(), &narrow[0], bytes, NULL,
                            NULL);
    return narrow;
}

// "A/docs/a.txt" as Windows is given it: "A\docs\a.txt".
static bool WidenPath(const std::string &path, std::wstring *wide)
{
    if (!Widen(path.data(), path.size(), wide))
        return false;
    for (wchar_t &unit : *wide) {
        if (unit == L'/')
            unit = L'\\';
    }
    return true;
}

static std::wstring Join(const std::wstring &folder, const std::wstring &name)
{
    if (!folder.empty() && folder.back() == L'\\')
        return folder + name;
    return folder + L'\\' + name;
}

static bool IsSameName(const std::wstring &a, const std::wstring &b)
{
    return CompareStringOrdinal(a.data(), (int)a.size(), b.data(), (int)b.size(), TRUE) ==
           CSTR_EQUAL;
}

// Whether a name is one of the devices Windows finds in every folder: CON,
// PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9 (and with a superscript 1, 2 or
// 3), CONIN$ and CONOUT$, in any case, and with any extension.
static bool IsDeviceName(const std::wstring &name)
{
    std::wstring base = name.substr(0, name.find(L'.'));
    while (!base.empty() && base.back() == L' ')
        base.pop_back();
    for (wchar_t &unit : base) {
        if (unit >= L'a' && unit <= L'z')
            unit = (wchar_t)(unit - L'a' + L'A');
    }
    static const wchar_t *const DEVICES[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$",
                                             L"CONOUT$"};
    for (const wchar_t *device : DEVICES) {
        if (base == device)
            return true;
    }
    if (base.size() != 4 || (base.compare(0, 3, L"COM") != 0 && base.compare(0, 3, L"LPT") != 0))
        return false;
    wchar_t last = base[3];
    return (last >= L'0' && last <= L'9') || last == 0x00B9 || last == 0x00B2 || last == 0x00B3;
}

// Why a name cannot be a component on Windows, or null.
static const char *RefuseComponent(const std::wstring &name)
{
    for (wchar_t unit : name) {
        if (unit < 0x20)
            return "the name holds a control character";
        if (unit == L':')
            return "the name holds \":\" (a stream or a drive on Windows)";
        if (wcschr(L"<>\"|?*", unit) != NULL)
            return "the name holds a character Windows does not allow (< > \" | ? *)";
    }
    if (name.back() == L'.' || name.back() == L' ')
        return "a component ends in \".\" or a space, which Windows drops";
    if (IsDeviceName(name))
        return "a component is a device name on Windows (CON, NUL, COM1, ...)";
    return NULL;
}

const char *RefuseDestinationPath(const std::string &path)
{
    std::wstring wide;
    if (!WidenPath(path, &wide))
        return "the name is not valid text";
    size_t start = 0;
    for (;;) {
        size_t end = wide.find(L'\\', start);
        const char *refusal = RefuseComponent(wide.substr(start, end - start));
        if (refusal != NULL || end == std::wstring::npos)
            return refusal;
        start = end + 1;
    }
}

// The name an open item has in its folder (not a short name, in its own
// case), from the path Windows gives for the handle. Wine gives no
// normalized path past 260 units; there the name the handle was opened by
// is taken, which Wine gives as the item's own.
static bool GetOwnName(HANDLE handle, std::wstring *name)
{
    std::vector<wchar_t> path(32768);
    DWORD length = GetFinalPathNameByHandleW(handle, path.data(), (DWORD)path.size(),
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
    std::wstring whole;
    if (length > 0 && length < path.size()) {
        whole.assign(path.data(), length);
    } else {
        std::vector<char> buffer(sizeof(FILE_NAME_INFO) + 65536);
        FILE_NAME_INFO *opened = (FILE_NAME_INFO *)buffer.data();
        if (!GetFileInformationByHandleEx(handle, FileNameInfo, opened, (DWORD)buffer.size()))
            return false;
        whole.assign(opened->FileName, opened->FileNameLength / sizeof(wchar_t));
    }
    *name = whole.substr(whole.rfind(L'\\') + 1);
    return true;
}

// What an open item is: PLACE_IS_FOLDER for a plain folder, PLACE_IN_THE_WAY
// for a reparse point, PLACE_EXISTS for a file; PLACE_ALIAS when its own
// name is not `name` but for case.
static PlaceStatus ExamineItem(HANDLE handle, const std::wstring &name)
{
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information))
        return PlaceStatus{PLACE_FAILED, (int)GetLastError()};
    DWORD attributes = information.dwFileAttributes;
    if (!pretendedReparsePoint.empty() && IsSameName(name, pretendedReparsePoint))
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    std::wstring own;
    if (!GetOwnName(handle, &own))
        return PlaceStatus{PLACE_FAILED, (int)GetLastError()};
    if (!IsSameName(own, name))
        return PlaceStatus{PLACE_ALIAS, 0};
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return PlaceStatus{PLACE_IN_THE_WAY, 0};
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return PlaceStatus{PLACE_IS_FOLDER, 0};
    return PlaceStatus{PLACE_EXISTS, 0};
}

// Opens the item at `path` without following a reparse point there.
static HANDLE OpenItem(const std::wstring &path, DWORD access, DWORD sharing)
{
    return CreateFileW(path.c_str(), access, sharing, NULL, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
}

static const DWORD FOLDER_ACCESS =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// Opens the folder `name` at `path` and holds it: it must be a plain folder
// of that name.
static PlaceStatus HoldFolder(const std::wstring &path, const std::wstring &name, HANDLE *held)
{
    HANDLE handle = OpenItem(path, FOLDER_ACCESS, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (handle == INVALID_HANDLE_VALUE)
        return StatusOf(GetLastError());
    PlaceStatus status = ExamineItem(handle, name);
    if (status.result != PLACE_IS_FOLDER) {
        CloseHandle(handle);
        return status.result == PLACE_EXISTS ? PlaceStatus{PLACE_IN_THE_WAY, 0} : status;
    }
    *held = handle;
    return Done();
}

// The long form of a folder the user named.
static bool MakeLongForm(const std::wstring &folder, std::wstring *root)
{
    DWORD length = GetFullPathNameW(folder.c_str(), 0, NULL, NULL);
    if (length == 0)
        return false;
    std::vector<wchar_t> full(length + 1);
    length = GetFullPathNameW(folder.c_str(), (DWORD)full.size(), full.data(), NULL);
    if (length == 0 || length >= full.size())
        return false;
    std::wstring path(full.data(), length);
    if (path.compare(0, 4, L"\\\\?\\") == 0 || path.compare(0, 4, L"\\\\.\\") == 0)
        *root = path;
    else if (path.compare(0, 2, L"\\\\") == 0)
        *root = L"\\\\?\\UNC\\" + path.substr(2);
    else
        *root = L"\\\\?\\" + path;
    // No separator at the end, but for a drive's root ("\\?\C:\").
    while (root->size() > 7 && root->back() == L'\\')
        root->pop_back();
    if (root->size() == 6 && (*root)[5] == L':')
        *root += L'\\';
    return true;
}

// Where the folders to be made begin in a long form: past the drive
// ("\\?\C:\") or the share ("\\?\UNC\server\share\").
static size_t FirstStep(const std::wstring &root)
{
    if (root.compare(0, 8, L"\\\\?\\UNC\\") != 0)
        return root.find(L'\\', 4);
    size_t server = root.find(L'\\', 8);
    size_t share = server == std::wstring::npos ? server : root.find(L'\\', server + 1);
    return share;
}

// A folder on the way to the one the user named, `dropped` components
// above it, as the user wrote it ("ro\new" of "ro\new\deeper\out"); its
// long form without "\\?\" where the text has "." or ".." components.
static std::string ShowStep(const char *folder, const std::wstring &step, size_t dropped)
{
    std::string text(folder);
    bool plain = true;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find_first_of("/\\", start);
        std::string name = text.substr(start, end == std::string::npos ? end : end - start);
        plain = plain && name != "." && name != "..";
        start = end == std::string::npos ? text.size() + 1 : end + 1;
    }
    for (size_t i = 0; plain && i <= dropped; i++) {
        while (text.size() > 1 && (text.back() == '/' || text.back() == '\\'))
            text.pop_back();
        if (i == dropped)
            return text;
        size_t cut = text.find_last_of("/\\");
        if (cut == std::string::npos || cut == 0)
            break;
        text.erase(cut);
    }
    return Narrow(step.compare(0, 8, L"\\\\?\\UNC\\") == 0 ? L"\\" + step.substr(7)
                                                            : step.substr(4));
}

Destination *OpenDestinationRoot(const char *folder, DestinationWays *ways, PlaceStatus *status,
                                 std::string *notMade)
{
    (void)ways;  // one way on Windows
    notMade->clear();
    std::wstring wide, root;
    if (!Widen(folder, strlen(folder), &wide) || !MakeLongForm(wide, &root)) {
        *status = PlaceStatus{PLACE_FAILED, (int)ERROR_INVALID_NAME};
        return NULL;
    }
    // The destination itself is the user's to choose: links in it are
    // followed, and what is missing of it is made. The first folder that
    // could not be made, and is not there, is the reason the folder cannot
    // be opened.
    DWORD madeError = 0;
    size_t madeAt = 0;
    for (size_t at = FirstStep(root); at != std::wstring::npos && at < root.size();) {
        size_t next = root.find(L'\\', at + 1);
        std::wstring step = root.substr(0, next);
        if (!CreateDirectoryW(step.c_str(), NULL) && GetLastError() != ERROR_ALREADY_EXISTS &&
            madeError == 0) {
            DWORD error = GetLastError();
            if (GetFileAttributesW(step.c_str()) == INVALID_FILE_ATTRIBUTES) {
                madeError = error;
                madeAt = step.size();
            }
        }
        at = next;
    }
    HANDLE handle = CreateFileW(root.c_str(), FOLDER_ACCESS, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    BY_HANDLE_FILE_INFORMATION information;
    if (error == 0 && (!GetFileInformationByHandle(handle, &information) ||
                       !(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))) {
        error = ERROR_DIRECTORY;
        CloseHandle(handle);
    }
    if (error != 0) {
        // A folder on the way is not there: the folder cannot be either.
        if (madeError != 0) {
            error = madeError;
            size_t dropped = 0;
            for (size_t i = madeAt; i < root.size(); i++)
                dropped += root[i] == L'\\';
            *notMade = ShowStep(folder, root.substr(0, madeAt), dropped);
        }
        *status = PlaceStatus{PLACE_FAILED, (int)error};
        return NULL;
    }
    *status = Done();
    return new Destination{root, handle};
}

void CloseDestinationRoot(Destination *destination)
{
    CloseHandle(destination->handle);
    delete destination;
}

PlaceStatus OpenDestinationFolder(Destination *destination, const std::string &path,
                                  DestinationFolder **folder)
{
    std::wstring wide;
    if (!WidenPath(path, &wide))
        return PlaceStatus{PLACE_FAILED, (int)ERROR_INVALID_NAME};
    DestinationFolder *opened = new DestinationFolder{destination, destination->root, {}};
    size_t start = 0;
    while (start < wide.size()) {
        size_t end = wide.find(L'\\', start);
        std::wstring name = wide.substr(start, end - start);
        opened->path = Join(opened->path, name);
        HANDLE held;
        PlaceStatus status = HoldFolder(opened->path, name, &held);
        if (status.result != PLACE_DONE) {
            CloseDestinationFolder(opened);
            return status;
        }
        opened->held.push_back(held);
        start = end == std::wstring::npos ? wide.size() : end + 1;
    }
    *folder = opened;
    return Done();
}

PlaceStatus MakeDestinationFolder(DestinationFolder *parent, const char *leaf)
{
    std::wstring name;
    if (!Widen(leaf, strlen(leaf), &name))
        return PlaceStatus{PLACE_FAILED, (int)ERROR_INVALID_NAME};
    if (CreateDirectoryW(Join(parent->path, name).c_str(), NULL))
        return Done();
    return StatusOf(GetLastError());
}

std::string NameAsLanded(DestinationFolder *folder, const std::string &path)
{
    // Each folder on the way is held, and was checked to be of its name but
    // for case.
    std::string landed;
    std::wstring own;
    for (HANDLE held : folder->held) {
        if (!GetOwnName(held, &own))
            return path;
        landed += Narrow(own) + '/';
    }
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::wstring leaf;
    if ((size_t)std::count(path.begin(), path.end(), '/') != folder->held.size() ||
        !Widen(path.data() + start, path.size() - start, &leaf))
        return path;
    // The leaf, when an item has its name but for case (not when the name is
    // another's short name: that is refused as it is).
    HANDLE handle = OpenItem(Join(folder->path, leaf), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (handle != INVALID_HANDLE_VALUE) {
        if (GetOwnName(handle, &own) && IsSameName(own, leaf))
            leaf = own;
        CloseHandle(handle);
    }
    return landed + Narrow(leaf);
}

void CloseDestinationFolder(DestinationFolder *folder)
{
    for (HANDLE held : folder->held)
        CloseHandle(held);
    delete folder;
}

// Adds attributes to an item through a handle that may change them.
static bool AddAttributes(HANDLE handle, DWORD added)
{
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        return false;
    basic.FileAttributes |= added;
    // Zero times are left as they are.
    basic.CreationTime.QuadPart = 0;
    basic.LastAccessTime.QuadPart = 0;
    basic.LastWriteTime.QuadPart = 0;
    basic.ChangeTime.QuadPart = 0;
    return SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) != 0;
}

PlaceStatus SetFolderReadOnly(DestinationFolder *folder)
{
    // The folder is held, and so is every folder above it: the path still
    // names it.
    HANDLE handle = OpenItem(folder->path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (handle == INVALID_HANDLE_VALUE)
        return PlaceStatus{PLACE_FAILED, (int)GetLastError()};
    bool done = AddAttributes(handle, FILE_ATTRIBUTE_READONLY);
    DWORD error = GetLastError();
    CloseHandle(handle);
    return done ? Done() : PlaceStatus{PLACE_FAILED, (int)error};
}

PlaceStatus ProbeDestinationName(DestinationFolder *folder, const char *leaf)
{
    std::wstring name;
    if (!Widen(leaf, strlen(leaf), &name))
        return PlaceStatus{PLACE_FAILED, (int)ERROR_INVALID_NAME};
    HANDLE handle = OpenItem(Join(folder->path, name), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (handle == INVALID_HANDLE_VALUE) {
        PlaceStatus status = StatusOf(GetLastError());
        // Anything else shows again when the file is put in place.
        return status.result == PLACE_TOO_LONG ? status : PlaceStatus{PLACE_MISSING, 0};
    }
    PlaceStatus status = ExamineItem(handle, name);
    CloseHandle(handle);
    // A link or junction at the name is replaced as a file would be.
    return status.result == PLACE_IN_THE_WAY ? PlaceStatus{PLACE_EXISTS, 0} : status;
}

bool IsDestinationFile(DestinationFolder *folder, const char *leaf)
{
    std::wstring name;
    if (!Widen(leaf, strlen(leaf), &name))
        return false;
    HANDLE handle = OpenItem(Join(folder->path, name), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    // A file of that very name: no reparse point, no short name.
    bool file = ExamineItem(handle, name).result == PLACE_EXISTS;
    CloseHandle(handle);
    return file;
}

// Marks an open file for deletion when its last handle closes, or clears
// the mark.
static bool MarkForDeletion(HANDLE handle, bool mark)
{
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = mark ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

PlaceStatus BeginDestinationFile(DestinationFolder *folder, const char *leaf,
                                 DestinationFile **file, int *fd)
{
    static unsigned serial;
    std::wstring name;
    if (!Widen(leaf, strlen(leaf), &name))
        return PlaceStatus{PLACE_FAILED, (int)ERROR_INVALID_NAME};
    HANDLE handle;
    std::wstring temporary;
    // A console event waits until the new file is marked.
    InitOnceExecuteOnce(&placingReady, PreparePlacing, NULL, NULL);
    EnterCriticalSection(&placing);
    for (;;) {
        wchar_t made[64];
        swprintf(made, 64, L".unvelmor-%lu-%u.tmp", GetCurrentProcessId(), serial++);
        temporary = made;
        if (IsSameName(temporary, name))
            continue;
        // New, never through a reparse point, shared with no one.
        handle = CreateFileW(Join(folder->path, temporary).c_str(), GENERIC_WRITE | DELETE, 0,
                             NULL, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
        if (handle != INVALID_HANDLE_VALUE)
            break;
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            LeaveCriticalSection(&placing);
            return PlaceStatus{PLACE_FAILED, (int)error};
        }
    }
    if (!MarkForDeletion(handle, true)) {
        DWORD error = GetLastError();
        CloseHandle(handle);
        DeleteFileW(Join(folder->path, temporary).c_str());
        LeaveCriticalSection(&placing);
        return PlaceStatus{PLACE_FAILED, (int)error};
    }
    LeaveCriticalSection(&placing);
    // The stream is written through a descriptor of its own; closing it
    // leaves this handle, and the mark, in place.
    HANDLE second;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &second, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        DWORD error = GetLastError();
        CloseHandle(handle);
        return PlaceStatus{PLACE_FAILED, (int)error};
    }
    *fd = _open_osfhandle((intptr_t)second, 0);
    if (*fd < 0) {
        CloseHandle(second);
        CloseHandle(handle);
        return PlaceStatus{PLACE_FAILED, (int)ERROR_TOO_MANY_OPEN_FILES};
    }
    _setmode(*fd, _O_BINARY);
    *file = new DestinationFile{folder, handle, *fd, name, temporary};
    return Done();
}

// Renames the open file to `path`, replacing only when asked.
static bool RenameOpenFile(HANDLE handle, const std::wstring &path, bool replace)
{
    // The system takes the new name in its own form: "\??\C:\...".
    std::wstring target = L"\\??\\" + path.substr(4);
    size_t bytes = target.size() * sizeof(wchar_t);
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + bytes);
    FILE_RENAME_INFO *rename = (FILE_RENAME_INFO *)buffer.data();
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    rename->RootDirectory = NULL;
    rename->FileNameLength = (DWORD)bytes;
    memcpy(rename->FileName, target.data(), bytes);
    return SetFileInformationByHandle(handle, FileRenameInfo, rename, (DWORD)buffer.size()) != 0;
}

PlaceStatus FinishDestinationFile(DestinationFile *file, bool readOnly, bool replace,
                                  int *closeError)
{
    *closeError = 0;
    int closed = _close(file->fd);
    file->fd = -1;
    if (closed != 0) {
        *closeError = errno;
        return PlaceStatus{PLACE_FAILED, (int)ERROR_WRITE_FAULT};
    }
    // Between clearing the mark and the file being in place (or marked
    // again) a console event waits; TerminateProcess cannot be held off.
    InitOnceExecuteOnce(&placingReady, PreparePlacing, NULL, NULL);
    EnterCriticalSection(&placing);
    PlaceStatus status = Done();
    if (!MarkForDeletion(file->handle, false)) {
        status = PlaceStatus{PLACE_FAILED, (int)GetLastError()};
    } else if (!RenameOpenFile(file->handle, Join(file->folder->path, file->leaf), replace)) {
        status = StatusOf(GetLastError());
        if (status.result != PLACE_EXISTS)
            status.result = PLACE_FAILED;
        MarkForDeletion(file->handle, true);
    } else if (readOnly && !AddAttributes(file->handle, FILE_ATTRIBUTE_READONLY)) {
        // Not read-only as it should be: it goes.
        status = PlaceStatus{PLACE_FAILED, (int)GetLastError()};
        MarkForDeletion(file->handle, true);
    }
    if (status.result == PLACE_DONE) {
        CloseHandle(file->handle);
        delete file;
    }
    LeaveCriticalSection(&placing);
    return status;
}

PlaceStatus DropDestinationFile(DestinationFile *file, std::string *stays)
{
    (void)stays;  // marked for deletion from the start: it goes as it closes
    if (file->fd >= 0)
        _close(file->fd);
    CloseHandle(file->handle);
    delete file;
    return Done();
}
