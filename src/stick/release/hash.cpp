/*
 * Computes a file's SHA-256 by feeding its bytes through a Pipeline whose only consumer is the
 * digest.
 */
#include "stick/release/hash.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "util/file_hints.h"
#include "util/pipeline.h"
#include "util/sha256.h"
#include "util/unique_fd.h"

namespace vesk {

Expected<std::string> HashFile(const Context& ctx, const std::string& path, const ProgressFunc& progress) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(systemError(fmt::format("open {}", path), errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(systemError(fmt::format("stat {}", path), errno));
    adviseSequential(fd.get());
    FdReader src(fd.get());
    Sha256Writer digest;
    // There is no writer and the offset is 0, so the pipeline only feeds the hash; the size read
    // at open sets the progress total.
    Pipeline pipe(PipelineShape{}, &digest, nullptr, 0, progress, st.st_size);
    (void)pipe.pump(ctx, src);
    // The pump's own status is dropped; a failure is taken from finish(), which also gives the
    // byte count for the final progress call.
    auto done = pipe.finish();
    if (!done) return fail(done.error().err);
    if (progress) progress(*done, st.st_size);
    return digest.hex();
}

} // namespace vesk
