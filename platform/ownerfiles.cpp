// chmod on Linux; an explicit DACL on Windows.
#include "platform/ownerfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
namespace {

const wchar_t *wide(const QString &path)
{
    return reinterpret_cast<const wchar_t *>(path.utf16());
}

// The SID of the user this process runs as, in a buffer owned by the caller.
std::unique_ptr<char[]> currentUserSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return nullptr;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto buffer = std::make_unique<char[]>(size ? size : 1);
    const bool ok = size && GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
    CloseHandle(token);
    if (!ok)
        return nullptr;
    const PSID sid = reinterpret_cast<TOKEN_USER *>(buffer.get())->User.Sid;
    const DWORD length = GetLengthSid(sid);
    auto copy = std::make_unique<char[]>(length);
    if (!CopySid(length, copy.get(), sid))
        return nullptr;
    return copy;
}

} // namespace
#endif

namespace OwnerFiles {

bool restrict(const QString &path)
{
#ifdef Q_OS_WIN
    const QFileInfo info(path);
    if (!info.exists() || info.isSymLink())
        return false;
    const auto sid = currentUserSid();
    if (!sid)
        return false;
    EXPLICIT_ACCESS_W entry{};
    entry.grfAccessPermissions = GENERIC_ALL;
    entry.grfAccessMode = SET_ACCESS;
    entry.grfInheritance = info.isDir() ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : NO_INHERITANCE;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
    entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.get());
    PACL acl = nullptr;
    if (SetEntriesInAclW(1, &entry, nullptr, &acl) != ERROR_SUCCESS)
        return false;
    // SetFileSecurityW writes exactly this descriptor (protected: nothing inherited). SetNamedSecurityInfoW
    // does the same on Windows, but under Wine it reports success and leaves the file as open as before.
    SECURITY_DESCRIPTOR descriptor{};
    bool ok = InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)
        && SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)
        && SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    std::wstring name(wide(QDir::toNativeSeparators(path)));
    ok = ok && SetFileSecurityW(name.c_str(), DACL_SECURITY_INFORMATION, &descriptor);
    LocalFree(acl);
    return ok;
#else
    const QFileInfo info(path);
    if (!info.exists() || info.isSymLink())
        return false;
    return ::chmod(QFile::encodeName(path).constData(), info.isDir() ? 0700 : 0600) == 0;
#endif
}

bool isOwnerOnly(const QString &path)
{
#ifdef Q_OS_WIN
    const auto sid = currentUserSid();
    if (!sid)
        return false;
    std::wstring name(wide(QDir::toNativeSeparators(path)));
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    // Explicit or inherited alike: what counts is that no entry lets another user in. The system's own
    // account (LocalSystem) is not another user: it reads every file anyway, and Wine, which derives a
    // file's DACL from its Unix mode, lists it on every file.
    BYTE systemSid[SECURITY_MAX_SID_SIZE];
    DWORD systemSidSize = sizeof systemSid;
    bool ownerOnly = acl && acl->AceCount > 0
        && CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSidSize);
    bool userEntry = false;
    for (WORD i = 0; ownerOnly && i < acl->AceCount; ++i) {
        void *ace = nullptr;
        ownerOnly = GetAce(acl, i, &ace) && reinterpret_cast<ACE_HEADER *>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE;
        if (!ownerOnly)
            break;
        const PSID who = &reinterpret_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart;
        const bool user = EqualSid(who, sid.get());
        userEntry = userEntry || user;
        ownerOnly = user || EqualSid(who, systemSid);
    }
    ownerOnly = ownerOnly && userEntry;
    LocalFree(descriptor);
    return ownerOnly;
#else
    struct stat facts {};
    return ::lstat(QFile::encodeName(path).constData(), &facts) == 0 && (facts.st_mode & 077) == 0;
#endif
}

bool prepareFile(const QString &path)
{
#ifdef Q_OS_WIN
    if (!QFileInfo::exists(path)) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
    }
    return restrict(path);
#else
    // O_EXCL|O_NOFOLLOW: created here with its final mode, never through a planted link.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    return restrict(path);
#endif
}

bool prepareFolder(const QString &path)
{
    return QDir().mkpath(path) && restrict(path);
}

} // namespace OwnerFiles
