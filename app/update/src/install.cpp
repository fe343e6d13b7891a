/*
 * Finds the versioned tree a program runs from, unpacks a new version beside the running one and
 * puts it in force by replacing one link. find_install_tree derives the root and the running
 * version from the program's path, and the other two functions work on that result. unpack_version
 * fills a hidden folder and renames it once the whole archive is out, and switch_to then points
 * "current" at the renamed folder. No signature is checked here, so callers must verify the
 * archive first.
 */
#include "update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace update {
namespace fs = std::filesystem;
namespace {

std::string err_text(const std::error_code& ec) { return ec.message(); }

// Tries the folder by making a file instead of reading permission bits, so a read-only mount is
// noticed even when running as root.
bool writable_dir(const fs::path& dir) {
  fs::path probe = dir / ".update-probe";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

// A name an archive may carry: relative, no "." or ".." parts, no backslashes.
bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) {
    return false;
  }
  // Walks the parts between slashes. An empty part passes only at the end: "bin/" gives "bin" and
  // then "", which marks a folder, while "a//b" is refused for its empty middle part.
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    std::string_view part =
        name.substr(start, end == std::string_view::npos ? name.npos : end - start);
    bool last = end == std::string_view::npos || end + 1 == name.size();
    if (part == "." || part == ".." || (part.empty() && !last)) return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

std::expected<InstallTree, std::string> find_install_tree(const fs::path& program,
                                                          const fs::path& relative_program) {
  const std::string cannot = "this installation cannot replace itself (" + program.string() + " ";
  // program = ROOT/versions/VERSION/<relative_program>
  fs::path version_dir = program;
  // One step up for each part of the relative path: "bin/zelto-connect" has two, so
  // ROOT/versions/0.3.0/bin/zelto-connect becomes ROOT/versions/0.3.0.
  for (auto it = relative_program.begin(); it != relative_program.end(); ++it) {
    version_dir = version_dir.parent_path();
  }
  if (version_dir.parent_path().filename() != "versions") {
    return std::unexpected(cannot +
                           "is not in a self-updating install tree; update it the way it was "
                           "installed)");
  }
  InstallTree tree{version_dir.parent_path().parent_path(), version_dir.filename().string()};
  std::error_code ec;
  if (!fs::is_symlink(tree.root / "current", ec)) {
    return std::unexpected(cannot + "has no \"current\" link beside its versions)");
  }
  // Both are written to later: the root takes the temporary link, "versions" the unpacked folder.
  if (!writable_dir(tree.root) || !writable_dir(tree.root / "versions")) {
    return std::unexpected(cannot +
                           "is in a read-only folder; update it the way it was installed)");
  }
  return tree;
}

std::expected<fs::path, std::string> unpack_version(const InstallTree& tree,
                                                    const std::string& version,
                                                    const fs::path& zip_path,
                                                    const fs::path& relative_program) {
  // The version becomes one folder name under "versions"; a slash or ".." in it would put the
  // files elsewhere.
  if (!safe_entry_name(version) || version.find('/') != std::string::npos) {
    return std::unexpected("the update's version \"" + version + "\" is not a folder name");
  }
  // The target folder is deleted before the rename below, which must not happen to the running
  // version.
  if (version == tree.current_version) {
    return std::unexpected("version " + version + " is the one running");
  }
  int zerr = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(zip_path.c_str(), ZIP_RDONLY, &zerr));
  if (!archive) return std::unexpected("the update is not a ZIP archive");

  fs::path target = tree.root / "versions" / version;
  // Beside the target, so that the final rename stays within one folder.
  fs::path partial = tree.root / "versions" / ("." + version + ".partial");
  std::error_code ec;
  // Files left by an interrupted run would make the O_EXCL opens below fail.
  fs::remove_all(partial, ec);
  if (!fs::create_directories(partial, ec) && ec) {
    return std::unexpected("cannot create " + partial.string() + ": " + err_text(ec));
  }
  // Error exits from here on go through this, so that no half-filled folder stays behind.
  auto fail = [&](std::string why) -> std::expected<fs::path, std::string> {
    std::error_code ignored;
    fs::remove_all(partial, ignored);
    return std::unexpected(std::move(why));
  };

  bool has_program = false;
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
    if (!raw_name || !safe_entry_name(raw_name)) {
      return fail(std::string("the update holds an unsafe entry name: ") +
                  (raw_name ? raw_name : "(none)"));
    }
    std::string name = raw_name;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive.get(), index, 0, &opsys, &attributes);
    // Unix archives keep the file mode in the upper 16 bits, so 0100755 is a plain executable
    // file. Mode 0 means unknown: the type checks are skipped and the file gets 0644.
    mode_t mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    fs::path out = partial / name;
    if (name.ends_with('/')) {
      if (mode != 0 && !S_ISDIR(mode)) return fail("the update holds an odd entry: " + name);
      fs::create_directories(out, ec);
      if (ec) return fail("cannot create " + out.string() + ": " + err_text(ec));
      continue;
    }
    if (mode != 0 && !S_ISREG(mode)) {
      return fail("the update holds an entry that is not a plain file: " + name);
    }
    fs::create_directories(out.parent_path(), ec);
    if (ec) return fail("cannot create " + out.parent_path().string() + ": " + err_text(ec));
    // One execute bit is enough for 0755; other bits, such as setuid, are not carried over.
    mode_t perms = (mode & 0111) ? 0755 : 0644;
    // O_EXCL makes a second entry of the same name an error instead of overwriting the first.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, perms);
    if (fd < 0) return fail("cannot write " + out.string() + ": " + std::strerror(errno));
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), index, 0));
    if (!entry) {
      ::close(fd);
      return fail("cannot read " + name + " from the update");
    }
    std::array<char, 64 * 1024> buf;
    bool ok = true;
    while (true) {
      zip_int64_t n = zip_fread(entry.get(), buf.data(), buf.size());
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      const char* p = buf.data();
      auto left = static_cast<size_t>(n);
      // write may take fewer bytes than asked or be interrupted by a signal, so it repeats until
      // the piece is out.
      while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          ok = false;
          break;
        }
        p += w;
        left -= static_cast<size_t>(w);
      }
      if (!ok) break;
    }
    // Flushed before the rename, so that the final name is not given to files whose contents are
    // still unwritten.
    if (ok && ::fsync(fd) != 0) ok = false;
    ::close(fd);
    if (!ok) return fail("cannot unpack " + name + " from the update");
    if (fs::path(name) == relative_program) has_program = true;
  }
  if (!has_program) {
    return fail("the update does not contain " + relative_program.string());
  }
  // A folder cannot be renamed over one that has files in it, so an earlier unpacking of this
  // version goes first.
  fs::remove_all(target, ec);
  fs::rename(partial, target, ec);
  if (ec) return fail("cannot move the new version into place: " + err_text(ec));
  return target;
}

// Works for each version folder present, older ones included, so it also serves to go back.
std::expected<void, std::string> switch_to(const InstallTree& tree, const std::string& version) {
  std::error_code ec;
  if (!fs::is_directory(tree.root / "versions" / version, ec)) {
    return std::unexpected("version " + version + " is not installed");
  }
  fs::path next = tree.root / ".current.next";
  // Creating a link fails when the name is taken, so a leftover is removed first.
  fs::remove(next, ec);
  // The link text is relative, such as "versions/0.4.0", and stays right when the whole tree is
  // moved.
  fs::create_directory_symlink(fs::path("versions") / version, next, ec);
  if (ec) return std::unexpected("cannot link the new version: " + err_text(ec));
  fs::rename(next, tree.root / "current", ec);  // rename(2) replaces the old link atomically
  if (ec) {
    fs::remove(next, ec);
    return std::unexpected("cannot switch to the new version: " + err_text(ec));
  }
  // Flushes the folder so that the rename outlasts a power cut. The switch has already happened,
  // so a failure here is not reported.
  int dir = ::open(tree.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace update
