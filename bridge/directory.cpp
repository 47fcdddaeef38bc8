// When a communication directory may be served: the directory itself, the
// folders above it, and what others left inside it.
#include "bridge_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sarnet_bridge {

DirectoryState checkDirectory(const std::string& path, struct stat& st, std::string& problem)
{
    problem.clear();
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? DirectoryState::Missing : DirectoryState::Refused;
    if (!S_ISDIR(st.st_mode)) {
        problem = exchangeWords("not_a_directory", {{"path", path}});
    } else if (st.st_uid != ::geteuid()) {
        problem = exchangeWords("foreign_directory", {{"path", path},
                                                      {"uid", std::to_string(st.st_uid)},
                                                      {"me", std::to_string(::geteuid())}});
    } else if (st.st_mode & 022) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        problem = exchangeWords("open_directory", {{"path", path}, {"mode", mode}});
    }
    return problem.empty() ? DirectoryState::Usable : DirectoryState::Refused;
}

// Who owns a folder above the directory can swap the directory for a link
// to one of its own between our check and our opens, and have its requests
// run. So every folder or link on the way to it, as given and as resolved,
// must be root's or this user's, and a folder others may write to must be
// sticky (they cannot rename what is not theirs). Empty when so.
std::string unsafeAncestor(const std::string& directory, bool missingIsFine)
{
    std::error_code error;
    const std::filesystem::path given = std::filesystem::absolute(directory, error);
    if (error)
        return directory + " cannot be examined: " + error.message();
    auto checkPrefixes = [&directory, missingIsFine](const std::filesystem::path& folder) -> std::string {
        std::filesystem::path prefix;
        for (const std::filesystem::path& part : folder) {
            if (part.empty() || part == ".")
                continue;
            prefix /= part;
            struct stat st;
            if (::lstat(prefix.c_str(), &st) != 0 && errno == ENOENT && missingIsFine)
                return {};  // nothing below exists yet
            if (::lstat(prefix.c_str(), &st) != 0)
                return directory + " cannot be examined: " + prefix.string() + ": " + std::strerror(errno);
            if (st.st_uid != 0 && st.st_uid != ::geteuid())
                return exchangeWords("foreign_ancestor", {{"path", directory},
                                                          {"ancestor", prefix.string()},
                                                          {"uid", std::to_string(st.st_uid)},
                                                          {"me", std::to_string(::geteuid())}});
            if (S_ISDIR(st.st_mode) && (st.st_mode & 022) && !(st.st_mode & S_ISVTX)) {
                char mode[8];
                std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
                return exchangeWords("open_ancestor",
                                     {{"path", directory}, {"ancestor", prefix.string()}, {"mode", mode}});
            }
        }
        return {};
    };
    const std::filesystem::path parent = given.parent_path();
    std::string problem = checkPrefixes(parent);
    if (problem.empty()) {
        // The components as given were walked above; now as the kernel resolves them.
        const std::filesystem::path resolved = missingIsFine ? std::filesystem::weakly_canonical(parent, error)
                                                             : std::filesystem::canonical(parent, error);
        problem = error ? directory + " cannot be examined: " + error.message() : checkPrefixes(resolved);
    }
    return problem;
}

// What another user left in a directory while it was open to others (a
// directory at a private name, a planted request) outlives a chmod 700 and
// must not be served around; empty when every entry is this user's.
std::string foreignEntry(const std::string& directory)
{
    DIR* listing = ::opendir(directory.c_str());
    if (!listing)
        return directory + " cannot be listed: " + std::strerror(errno);
    std::string problem;
    while (const struct dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != ::geteuid()) {
            problem = directory + " holds " + name + ", which belongs to uid " + std::to_string(st.st_uid)
                      + ", not to this user (uid " + std::to_string(::geteuid()) + "); remove it";
            break;
        }
    }
    ::closedir(listing);
    return problem;
}

}  // namespace sarnet_bridge
