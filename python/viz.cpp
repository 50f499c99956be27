/*
 * Implements the Python functions visualize and visualize_pipeline, which write a self-contained
 * HTML sphere page and return its absolute path. visualize validates raw categories and
 * embeddings, fits a PCA projection and projects every row to spherical and Cartesian points.
 * visualize_pipeline instead reuses a built pipeline's projected points and, when that pipeline
 * answers queries in the embedding space, adds each item's nearest neighbours from an exact scan
 * or from the pipeline's own graph search. Both fill a viz::DataBlockInput and pass it to finish,
 * which may inline the vendored Three.js after checking its digest, renders the page in pieces,
 * replaces the output file through a temporary file, resolves the path, logs and may open a
 * browser. Any Python error set on the way surfaces as a nullptr return, and long steps poll for
 * signals in between.
 */
#include "viz.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "convert.h"
#include "geometry/conversions.h"
#include "pipeline.h"
#include "pipeline/config.h"
#include "pipeline/export.h"
#include "projection/pca.h"
#include "support/exact_knn.h"
#include "support/file_io.h"
#include "support/log.h"
#include "support/text.h"
#include "viz/page.h"

namespace korvalen::py {
namespace {

namespace fs = std::filesystem;

// Target name given to log::emit when finish records a written page.
constexpr const char* kLogTarget = "korvalen_viz";

// ---- arguments ---------------------------------------------------------------------------
bool read_str_list(PyObject* obj, const char* name, std::vector<std::string>& out) {
    // The third argument is the error text read_string_list uses when a single str is passed where
    // a list of str is expected.
    return read_string_list(obj, name, "a str is not a sequence of str: expected a list of str", out);
}

// `output` as the file system sees it, and as text for messages.
struct OutputPath {
    // The path in the file-system encoding, built from bytes, so names that are not valid UTF-8
    // still reach the operating system unchanged.
    fs::path native;
    std::string display;  // UTF-8; undecodable bytes as backslash escapes
    // Set rather than raised here: finish turns it into a "failed to write" ValueError before any
    // file is touched.
    bool has_nul = false;
};

// str, bytes or os.PathLike (as open() accepts them).
bool read_output(PyObject* obj, OutputPath& out) {
    // An absent argument takes the default file name; None is not treated as absent and goes
    // through PyOS_FSPath like any other value.
    if (obj == nullptr) {
        out.native = fs::path(std::string(viz::kDefaultOutput));
        out.display = viz::kDefaultOutput;
        return true;
    }
    // PyOS_FSPath accepts str, bytes or anything with __fspath__ and returns str or bytes; a
    // TypeError is rewrapped so the message names the "output" argument.
    Ref path = Ref::steal(PyOS_FSPath(obj));
    if (!path) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) wrap_argument_error("output");
        return false;
    }
    // Bytes are decoded with the file-system encoding, and a str is used as is, so from here on
    // only text has to be handled.
    Ref text = PyBytes_Check(path.get())
                   ? Ref::steal(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path.get()),
                                                                 PyBytes_GET_SIZE(path.get())))
                   : Ref::borrow(path.get());
    if (!text) return false;
    // The display form never fails on undecodable characters: backslashreplace turns them into
    // escapes, as the field comment says.
    Ref shown = Ref::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "backslashreplace"));
    if (!shown) return false;
    out.display.assign(PyBytes_AS_STRING(shown.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(shown.get())));
    // Re-encoding with the file-system encoding gives back the original bytes for a bytes
    // argument, because the decode above uses the same encoding.
    Ref bytes = Ref::steal(PyUnicode_EncodeFSDefault(text.get()));
    if (!bytes) return false;
    std::string raw(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    // A NUL cannot pass through a C path, so it is recorded here and finish refuses to write.
    out.has_nul = raw.find('\0') != std::string::npos;
    out.native = fs::path(std::move(raw));
    return true;
}

// The page settings after parsing, with the defaults used whenever an argument is absent.
struct PageOptions {
    OutputPath output;
    std::string title{viz::kDefaultTitle};
    // By default finish opens the written page with webbrowser.open.
    bool open_browser = true;
    bool offline = false;  // Three.js inline instead of from its pinned address
    bool compact = false;  // the compact data block
};

// The arguments that shape the page (any of them absent).
struct PageArguments {
    // A null pointer means the argument was not given, so read_page_options keeps the PageOptions
    // default for it.
    PyObject* output = nullptr;
    PyObject* title = nullptr;
    PyObject* open_browser = nullptr;
    PyObject* offline = nullptr;
    PyObject* compact = nullptr;
};

// Reads output first, so a bad path is reported before any other argument; the first failing
// reader stops the parse with its Python error set.
bool read_page_options(const PageArguments& args, PageOptions& out) {
    if (!read_output(args.output, out.output)) return false;
    // Only title accepts None as meaning "default"; the three flags go to read_bool even when they
    // are None.
    if (args.title != nullptr && args.title != Py_None && !read_string(args.title, "title", out.title)) return false;
    if (args.open_browser != nullptr && !read_bool(args.open_browser, "open_browser", out.open_browser)) return false;
    if (args.offline != nullptr && !read_bool(args.offline, "offline", out.offline)) return false;
    return args.compact == nullptr || read_bool(args.compact, "compact", out.compact);
}

// ---- the vendored Three.js -----------------------------------------------------------------
// The file installed beside the extension module, read whole. Its sha384 digest must
// be the one the address form pins, so the offline page runs exactly the library the
// online page would accept. OSError when it cannot be read, RuntimeError when it is
// not that file.
std::optional<std::string> read_vendored_library(PyObject* module) {
    // The extension module's own file name locates the directory the vendored library is installed
    // in.
    Ref file = Ref::steal(PyModule_GetFilenameObject(module));
    if (!file) return std::nullopt;
    Ref os_path = Ref::steal(PyImport_ImportModule("os.path"));
    if (!os_path) return std::nullopt;
    Ref dir = Ref::steal(PyObject_CallMethod(os_path.get(), "dirname", "O", file.get()));
    if (!dir) return std::nullopt;
    Ref path = Ref::steal(PyObject_CallMethod(os_path.get(), "join", "Os#", dir.get(), viz::kLibraryFileName.data(),
                                              static_cast<Py_ssize_t>(viz::kLibraryFileName.size())));
    if (!path) return std::nullopt;
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    if (!io) return std::nullopt;
    // Opened through io.open, so path encoding and OSError come from Python itself.
    Ref handle = Ref::steal(PyObject_CallMethod(io.get(), "open", "Os", path.get(), "rb"));
    if (!handle) return std::nullopt;
    Ref bytes = Ref::steal(PyObject_CallMethod(handle.get(), "read", nullptr));
    // close is called even when read failed, so the handle is released before either error is
    // reported.
    Ref closed = Ref::steal(PyObject_CallMethod(handle.get(), "close", nullptr));
    if (!bytes || !closed) return std::nullopt;
    if (!PyBytes_Check(bytes.get())) {
        PyErr_SetString(PyExc_RuntimeError, "the bundled Three.js r128 did not read as bytes");
        return std::nullopt;
    }
    Ref hashlib = Ref::steal(PyImport_ImportModule("hashlib"));
    if (!hashlib) return std::nullopt;
    // The digest is base64-encoded below so it can be compared directly with kLibraryDigest, which
    // is in the same form.
    Ref hash = Ref::steal(PyObject_CallMethod(hashlib.get(), "sha384", "O", bytes.get()));
    if (!hash) return std::nullopt;
    Ref digest = Ref::steal(PyObject_CallMethod(hash.get(), "digest", nullptr));
    if (!digest) return std::nullopt;
    Ref base64 = Ref::steal(PyImport_ImportModule("base64"));
    if (!base64) return std::nullopt;
    Ref encoded = Ref::steal(PyObject_CallMethod(base64.get(), "b64encode", "O", digest.get()));
    if (!encoded || !PyBytes_Check(encoded.get())) return std::nullopt;
    const std::string_view got(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
    std::string contents(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    // inline_script_element is called only for a matching digest; its empty result is treated the
    // same as a mismatch.
    std::string element = got == viz::kLibraryDigest ? viz::inline_script_element(contents) : std::string();
    if (element.empty()) {
        Ref shown = Ref::steal(PyObject_Str(path.get()));
        // If the path cannot be shown as text, that secondary error is cleared and "?" is printed,
        // so the RuntimeError below is the one raised.
        const char* where = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
        if (where == nullptr) PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "the bundled Three.js r128 at %s is not the expected file (sha384 mismatch)",
                     where != nullptr ? where : "?");
        return std::nullopt;
    }
    return element;
}

// ---- writing the page --------------------------------------------------------------------
// Writes the pieces of text, in order, through a temporary file beside `target`
// (file_io::replace_file), so the previous file survives any failure. A target that
// is a symbolic link to an existing file is written through (its file is replaced,
// the link kept), and a page written over an existing file keeps that file's
// permission bits (a private 0600 page stays private; a new file gets the usual
// 0666 less umask). Returns the operating system's error text on failure.
std::optional<std::string> write_replacing(const fs::path& given, std::span<const std::string_view> pieces) {
    std::error_code ec;
    fs::path target = given;
    // symlink_status does not follow the link, so it tests the path itself; ec swallows errors,
    // and a missing path simply is not a link.
    if (fs::is_symlink(fs::symlink_status(given, ec))) {
        const fs::path resolved = fs::canonical(given, ec);
        // When canonical fails, for example on a dangling link, the link path itself is written
        // and the link is replaced.
        if (!ec) target = resolved;
    }
    std::optional<mode_t> kept_mode;
    struct stat st;
    // stat follows links, but target is already resolved here; only a regular file passes its
    // permission bits on, and a missing file leaves kept_mode empty so replace_file uses its
    // default.
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) kept_mode = st.st_mode & 07777;
    // The last argument is the prefix for the temporary file created beside the target.
    const auto failure = file_io::replace_file(target, pieces, kept_mode, ".korvalen-viz-");
    if (!failure) return std::nullopt;
    // The errno-style code from replace_file is turned into the system's message text, e.g.
    // "Permission denied".
    return std::generic_category().message(failure->error);
}

// Decodes with the file-system encoding, the inverse of read_output's encoding, so a path with
// undecodable bytes round-trips into the returned str.
PyObject* path_to_python(const fs::path& p) {
    const std::string& raw = p.native();
    return PyUnicode_DecodeFSDefaultAndSize(raw.data(), static_cast<Py_ssize_t>(raw.size()));
}

// webbrowser.open(<file URI of path>), the URI built as pathlib.Path.as_uri builds it
// (percent-encoded bytes in the file-system encoding). Python errors propagate.
bool open_in_browser(PyObject* path) {
    // Path.as_uri requires an absolute path; finish calls this only with the canonical path, which
    // is absolute.
    Ref pathlib = Ref::steal(PyImport_ImportModule("pathlib"));
    if (!pathlib) return false;
    Ref p = Ref::steal(PyObject_CallMethod(pathlib.get(), "Path", "O", path));
    if (!p) return false;
    Ref uri = Ref::steal(PyObject_CallMethod(p.get(), "as_uri", nullptr));
    if (!uri) return false;
    Ref webbrowser = Ref::steal(PyImport_ImportModule("webbrowser"));
    if (!webbrowser) return false;
    // A False result from webbrowser.open, meaning no browser was found, still counts as success;
    // only a raised exception gives false.
    Ref result = Ref::steal(PyObject_CallMethod(webbrowser.get(), "open", "O", uri.get()));
    return static_cast<bool>(result);
}

// Steps shared by both functions: data block, page, file, canonical path, browser.
PyObject* finish(PyObject* module, const viz::DataBlockInput& input, const PageOptions& options, std::size_t points) {
    // The default pulls the library from its pinned address; offline mode replaces it with the
    // checked inline copy before anything is rendered, so a bad vendored file fails before any
    // work on the data.
    std::string library(viz::kLibraryCdnElement);
    if (options.offline) {
        std::optional<std::string> inline_element = read_vendored_library(module);
        if (!inline_element) return nullptr;
        library = std::move(*inline_element);
    }
    // Building the data block can take long for large inputs, so the signal check right after lets
    // Ctrl-C stop the call before the file is written.
    const std::string data = options.compact ? viz::build_compact_data(input) : viz::build_data_json(input);
    if (PyErr_CheckSignals() < 0) return nullptr;
    const std::string safe_title = viz::escape_html(options.title);
    // Written piece by piece: the page is never joined into one more copy of the data.
    const std::vector<std::string_view> pieces = viz::render_pieces(data, safe_title, library);
    // The total size is used only in the log record.
    std::size_t bytes = 0;
    for (const std::string_view piece : pieces) bytes += piece.size();
    const OutputPath& out = options.output;
    // With a NUL in the path, the write is skipped and reported like an OS failure, e.g. "failed
    // to write a.html: embedded null byte".
    std::optional<std::string> failure =
        out.has_nul ? std::optional<std::string>("embedded null byte") : write_replacing(out.native, pieces);
    if (failure) {
        std::string msg = "failed to write ";
        msg += out.display;
        msg += ": ";
        msg += *failure;
        return raise_value_error(msg);
    }
    std::error_code ec;
    // Resolved after writing, because canonical needs the file to exist; this is the absolute path
    // returned to the caller.
    const fs::path resolved = fs::canonical(out.native, ec);
    if (ec) return raise_value_error("failed to resolve path: " + ec.message());
    Ref path = Ref::steal(path_to_python(resolved));
    if (!path) return nullptr;
    if (log::enabled()) {
        Ref shown = Ref::steal(PyUnicode_AsEncodedString(path.get(), "utf-8", "backslashreplace"));
        // The log falls back to the display text when the resolved path cannot be encoded; that
        // error is cleared so it does not leak into the return value.
        std::string where = shown ? std::string(PyBytes_AS_STRING(shown.get())) : out.display;
        if (!shown) PyErr_Clear();
        log::emit(log::Level::Info, kLogTarget, "visualization written",
                  {{"points", static_cast<std::uint64_t>(points)},
                   {"bytes", static_cast<std::uint64_t>(bytes)},
                   {"page", std::move(where)}});
    }
    // A browser error is raised even though the page has already been written.
    if (options.open_browser && !open_in_browser(path.get())) return nullptr;
    // Ownership of the path str passes to the caller.
    return path.release();
}

// The views point into `strings`, which must outlive every use of the result.
std::vector<std::string_view> views(const std::vector<std::string>& strings) {
    return {strings.begin(), strings.end()};
}

// ---- visualize ---------------------------------------------------------------------------
PyObject* visualize_fn(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // guarded wraps the body so that a C++ exception thrown inside becomes a Python error rather
    // than crossing the C boundary.
    return guarded([&]() -> PyObject* {
        // Static, so the signature text is parsed once per process; sig.read fills each pointer in
        // signature order and leaves absent ones null.
        static const Signature sig("visualize(categories, embeddings, output='sphere_viz.html', labels=None, title=None, "
                                   "open_browser=True, offline=False, compact=False)");
        PyObject *raw_categories = nullptr, *raw_embeddings = nullptr, *raw_output = nullptr, *raw_labels = nullptr,
                 *raw_title = nullptr, *raw_open_browser = nullptr, *raw_offline = nullptr, *raw_compact = nullptr;
        if (!sig.read(args, nargs, kwnames, raw_categories, raw_embeddings, raw_output, raw_labels, raw_title,
                      raw_open_browser, raw_offline, raw_compact)) return nullptr;
        std::vector<std::string> categories;
        // All arguments are parsed before any of them is checked against the others, so type
        // errors come first.
        if (!read_str_list(raw_categories, "categories", categories)) return nullptr;
        EmbeddingBatch embeddings;
        // The unchecked extraction leaves finiteness to the loop below, which can report the exact
        // position of a bad value.
        if (!extract_embeddings_2d_unchecked(raw_embeddings, "embeddings", embeddings)) return nullptr;
        std::vector<std::string> labels;
        // Without labels, `labels` stays empty and the page gets an empty label list.
        if (raw_labels != nullptr && raw_labels != Py_None && !read_str_list(raw_labels, "labels", labels)) return nullptr;
        PageOptions options;
        if (!read_page_options({raw_output, raw_title, raw_open_browser, raw_offline, raw_compact}, options)) return nullptr;

        const std::size_t n = embeddings.size();
        // The count check comes before the size check: with 2 rows and 3 categories the mismatch
        // is reported, not the minimum.
        if (categories.size() != n) return raise_value_error(count_mismatch(categories.size(), n));
        if (n < 3) return raise_value_error("need at least 3 embeddings");
        // Reports the first non-finite value in row-major order, e.g. "embeddings[4][17] must be
        // finite (no NaN or Inf)", before PCA would have to handle it.
        for (std::size_t i = 0; i < n; ++i) {
            const std::span<const double> row = embeddings.row(i);
            for (std::size_t j = 0; j < row.size(); ++j) {
                if (std::isfinite(row[j])) continue;
                std::string msg = "embeddings[";
                text::append_int(msg, i);
                msg += "][";
                text::append_int(msg, j);
                msg += "] must be finite (no NaN or Inf)";
                return raise_value_error(msg);
            }
        }

        const std::vector<std::span<const double>> rows = embeddings.rows();
        // The rows are views into `embeddings`, which stays alive through the projection loop
        // below.
        auto fitted = PcaProjection::fit(rows, RadialStrategy::magnitude());
        if (!fitted) return raise_value_error("PCA fit failed: " + fitted.error().message());
        PcaProjection& pca = *fitted;
        // Volumetric mode is switched on before any project call, so every point is projected with
        // the same setting.
        pca.set_volumetric(true);
        // Read from the fitted model before projecting; it is passed to the page as the
        // explained-variance figure.
        const double evr = pca.explained_variance_ratio();
        if (PyErr_CheckSignals() < 0) return nullptr;

        // Pre-sized so each parallel iteration writes only its own slot, with no shared growth.
        std::vector<SphericalPoint> spherical(n);
        std::vector<CartesianPoint> cartesian(n);
        // Rows are independent: any thread count gives the same points.
        const auto count = static_cast<std::ptrdiff_t>(n);
#pragma omp parallel for schedule(static) if (count > 20000)
        // The loop runs in parallel only above 20000 rows, where the work outweighs thread
        // start-up; below that it runs serially on the calling thread.
        for (std::ptrdiff_t i = 0; i < count; ++i) {
            const auto k = static_cast<std::size_t>(i);
            spherical[k] = pca.project(rows[k]);
            cartesian[k] = spherical_to_cartesian(spherical[k]);
        }
        if (PyErr_CheckSignals() < 0) return nullptr;
        // `categories` and `labels` live until finish returns, so these views stay valid through
        // rendering.
        const std::vector<std::string_view> cats = views(categories), label_views = views(labels);
        // The trailing {} leaves the measure name empty, so PCA's stats row keeps its default
        // name.
        return finish(module, {cats, cartesian, spherical, label_views, evr, {}}, options, n);
    });
}

// ---- visualize_pipeline ------------------------------------------------------------------
// What a projection kind's explained_variance_ratio is, as the page's stats row
// names it; empty for PCA, whose row keeps its default name.
std::string_view measure_name(ProjectionKind kind) {
    // Each enum value returns directly; the return after the switch is only reached for a value
    // outside the enum.
    switch (kind) {
        case ProjectionKind::Pca: return {};
        case ProjectionKind::KernelPca: return "Kernel PCA variance";
        case ProjectionKind::LaplacianEigenmap: return "Connectivity";
        case ProjectionKind::UmapSphere: return "kNN preservation";
    }
    return {};
}

// Each item's k nearest other items by cosine of the corpus embeddings, as the
// pipeline's embedding-space queries rank them (the exact search), k per item in
// corpus order. Runs without the interpreter lock in blocks of queries (about 4·10^9
// multiply-adds each: large enough for the scan to run at full speed, small enough
// that Ctrl-C is noticed within about a second), polling for signals between
// blocks; nullopt with the signal's exception set when stopped.
constexpr std::size_t kPageNeighbours = 5;

// Above the exact search's reach (the pipeline answers through its graph index) each
// item's row is a query to the pipeline's own batch search for k + 1 hits, the item
// itself left out: the neighbours the panel shows are then those `nearest` gives.
std::optional<std::vector<std::int32_t>> graph_neighbours(const KorvalenPipeline& pipeline, std::size_t k) {
    // `base` is the pipeline's stored corpus; each of its rows becomes one query, searched in
    // blocks of kBlock.
    const CosineBlock& base = pipeline.embeddings();
    const std::size_t n = base.size(), dim = base.dim();
    constexpr std::size_t kBlock = 4096;
    // Pre-filled with -1: an item with fewer than k hits besides itself keeps -1 in its unused
    // slots.
    std::vector<std::int32_t> out(n * k, -1);
    SignalWatch signals;
    // The search calls this stop check while it runs, so Ctrl-C can end a block early instead of
    // waiting for it to finish.
    const StopCheck stop([&signals] { return signals.poll(); });
    std::vector<double> queries;
    for (std::size_t first = 0; first < n; first += kBlock) {
        const std::size_t m = std::min(kBlock, n - first);
        // The interpreter lock is released while copying rows and searching; `queries` is reused,
        // so its memory is allocated only once for a full block.
        auto found = without_gil([&] {
            queries.resize(m * dim);
            for (std::size_t q = 0; q < m; ++q)
                base.copy_row(first + q, std::span<double>(queries).subspan(q * dim, dim));
            // One extra hit is asked for because the item itself is normally among its own nearest
            // results and is dropped below.
            return pipeline.search(queries, m, k + 1, stop);
        });
        // A pending signal's exception takes priority; the search error becomes a ValueError only
        // when no Python error is set.
        if (!found) {
            signals.raise_pending();
            if (!PyErr_Occurred()) raise_value_error(found.error().message());
            return std::nullopt;
        }
        // The search's own k is the row stride of `indices`, which can differ from the k + 1 asked
        // for.
        const std::size_t kk = found->k;
        for (std::size_t q = 0; q < m; ++q) {
            std::size_t j = 0;
            for (std::size_t c = 0; c < kk && j < k; ++c) {
                const std::int64_t index = found->indices[q * kk + c];
                // Negative indices are empty result slots and are skipped, as is the query's own
                // index.
                if (index < 0 || static_cast<std::size_t>(index) == first + q) continue;
                out[(first + q) * k + j++] = static_cast<std::int32_t>(index);
            }
        }
    }
    return out;
}

// Chooses the graph search whenever the pipeline answers through its graph index, so the page
// agrees with the pipeline's own results.
std::optional<std::vector<std::int32_t>> embedding_neighbours(const KorvalenPipeline& pipeline, std::size_t k) {
    if (pipeline.uses_graph_index()) return graph_neighbours(pipeline, k);
    const CosineBlock& base = pipeline.embeddings();
    const std::size_t n = base.size(), dim = base.dim();
    std::vector<std::int32_t> out(n * k, -1);
    // work is the cost of one query, n times dim multiply-adds, with a floor of 1 so the division
    // below cannot be by zero.
    const std::size_t work = std::max<std::size_t>(1, n * std::max<std::size_t>(dim, 1));
    // Roughly 2^32 multiply-adds per block, kept between 8 and 2048 queries: n = 100000 and dim =
    // 384 give 4294967296 / 38400000 = 111 queries, while n = 1000 and dim = 128 give 33554, which
    // is cut to 2048.
    const std::size_t block = std::clamp<std::size_t>((std::size_t{1} << 32) / work, 8, 2048);
    SignalWatch signals;
    std::vector<double> queries;
    // Each query lists its own corpus index, so an item is never returned as its own neighbour.
    std::vector<std::size_t> exclude;
    for (std::size_t first = 0; first < n; first += block) {
        const std::size_t m = std::min(block, n - first);
        without_gil([&] {
            queries.resize(m * dim);
            exclude.resize(m);
            for (std::size_t q = 0; q < m; ++q) {
                base.copy_row(first + q, std::span<double>(queries).subspan(q * dim, dim));
                exclude[q] = first + q;
            }
            // Hits are written into `out` while the lock is still released; a query with fewer
            // than k hits leaves -1 in its remaining slots.
            const ExactKnnResult found = exact_knn(base, {queries, m, k, exclude, {}});
            for (std::size_t q = 0; q < m; ++q)
                for (std::size_t j = 0; j < found.hits[q].size() && j < k; ++j)
                    out[(first + q) * k + j] = static_cast<std::int32_t>(found.hits[q][j].index);
        });
        // Signals are polled only between blocks and not after the last one, so a finished scan is
        // never thrown away.
        if (first + m < n && without_gil([&] { return signals.poll(); })) {
            signals.raise_pending();
            return std::nullopt;
        }
    }
    return out;
}

// Unlike visualize, no projection is fitted here: the points, variance ratio and neighbours all
// come from the built pipeline.
PyObject* visualize_pipeline_fn(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("visualize_pipeline(pipeline, output='sphere_viz.html', title=None, open_browser=True, labels=None, "
                                   "offline=False, compact=False)");
        PyObject *raw_pipeline = nullptr, *raw_output = nullptr, *raw_title = nullptr, *raw_open_browser = nullptr,
                 *raw_labels = nullptr, *raw_offline = nullptr, *raw_compact = nullptr;
        if (!sig.read(args, nargs, kwnames, raw_pipeline, raw_output, raw_title, raw_open_browser, raw_labels,
                      raw_offline, raw_compact)) return nullptr;
        const KorvalenPipeline* pipeline = read_pipeline(raw_pipeline, "pipeline");
        if (pipeline == nullptr) return nullptr;
        PageOptions options;
        if (!read_page_options({raw_output, raw_title, raw_open_browser, raw_offline, raw_compact}, options)) return nullptr;
        // Explicit None counts as "no labels", which selects the item ids below.
        const bool own_labels = raw_labels != nullptr && raw_labels != Py_None;
        std::vector<std::string> labels;
        if (own_labels && !read_str_list(raw_labels, "labels", labels)) return nullptr;

        // The spherical coordinates are derived from each stored Cartesian position, so the two
        // always describe the same point.
        const std::vector<ProjectedPointView> points = projected_points(*pipeline);
        const std::size_t n = points.size();
        std::vector<std::string_view> cats(n), label_views;
        std::vector<CartesianPoint> cartesian(n);
        std::vector<SphericalPoint> spherical(n);
        for (std::size_t i = 0; i < n; ++i) {
            cats[i] = points[i].category;
            cartesian[i] = points[i].position;
            spherical[i] = cartesian_to_spherical(points[i].position);
        }
        // Given labels are passed as they are, without a length check against n here.
        if (own_labels) {
            label_views = views(labels);
        } else {
            label_views.resize(n);
            // The views point into `points`, which lives until finish returns.
            for (std::size_t i = 0; i < n; ++i) label_views[i] = points[i].id;
        }
        const double evr = pipeline->projection().explained_variance_ratio();
        const std::string_view measure = measure_name(pipeline->projection().kind());
        viz::DataBlockInput input{cats, cartesian, spherical, label_views, evr, measure};
        // Answered in the embedding space: the page lists each item's true neighbours.
        std::vector<std::int32_t> neighbours;
        // Neighbours are added only when the stored embeddings match the projected points one for
        // one and every index fits in the page's int32 array.
        if (pipeline->queries_in_embedding() && pipeline->has_embeddings() && pipeline->embeddings().size() == n &&
            n <= static_cast<std::size_t>(INT32_MAX)) {
            // k is one less than n when n is small, e.g. 4 for 5 items, because an item cannot be
            // its own neighbour.
            const std::size_t k = std::min(kPageNeighbours, n - 1);
            std::optional<std::vector<std::int32_t>> found = embedding_neighbours(*pipeline, k);
            if (!found) return nullptr;
            neighbours = std::move(*found);
            // `neighbours` is declared outside this block, so the span stored in input stays valid
            // until finish has used it.
            input.neighbours = neighbours;
            input.neighbour_k = k;
            input.neighbour_space = "embedding";
            // Neighbours from the graph index are marked as not exact.
            input.neighbours_exact = !pipeline->uses_graph_index();
        }
        // The bridges are classified in the embedding geometry, or when the
        // projection keeps enough variance to trust the sphere's.
        const PipelineConfig& config = pipeline->config();
        // Either condition is enough: embedding-space categories, or an explained variance at
        // least config.bridges.min_evr_for_classification.
        input.bridges_classified = categories_in_embedding_space(config) ||
                                   pipeline->explained_variance_ratio() >= config.bridges.min_evr_for_classification;
        return finish(module, input, options, n);
    });
}

// Both functions take vectorcall arguments (an array, a count and a tuple of keyword names) rather
// than an args tuple and a kwargs dict.
constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;

// The cast through a no-argument function pointer stores the fastcall signature in the PyCFunction
// slot; the text before "--" and a blank line is what Python exposes as __text_signature__.
PyMethodDef visualize_def = {
    "visualize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(visualize_fn)), kFastKw,
    "visualize(categories, embeddings, output=\"sphere_viz.html\", labels=None, title=None, open_browser=True,\n"
    "          offline=False, compact=False)\n"
    "--\n"
    "\n"
    "Generate an interactive 3D sphere visualization from embeddings.\n"
    "\n"
    "Fits a PCA projection, projects embeddings to 3D spherical coordinates,\n"
    "and writes a self-contained HTML file with a Three.js scene.\n"
    "\n"
    "Args:\n"
    "    categories: Category label for each embedding.\n"
    "    embeddings: List of embedding vectors (list[list[float]]).\n"
    "    output: Output HTML file path. Default \"sphere_viz.html\".\n"
    "    labels: Optional labels for each point (shown on hover).\n"
    "    title: Title shown in the visualization.\n"
    "    open_browser: Whether to open the result in a browser. Default True.\n"
    "    offline: Include Three.js in the page so it needs no network. Default False.\n"
    "    compact: Positions and categories as typed arrays, a smaller page. Default False.\n"
    "\n"
    "Returns:\n"
    "    Absolute path of the generated HTML file."};

// Same calling convention and docstring layout as visualize_def.
PyMethodDef visualize_pipeline_def = {
    "visualize_pipeline",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(visualize_pipeline_fn)), kFastKw,
    "visualize_pipeline(pipeline, output=\"sphere_viz.html\", title=None, open_browser=True, labels=None,\n"
    "                   offline=False, compact=False)\n"
    "--\n"
    "\n"
    "Generate a visualization from an already-built Pipeline.\n"
    "\n"
    "Reuses the PCA projection fitted inside the pipeline, avoiding\n"
    "re-fitting. The pipeline's internal IDs (s-0000, s-0001, ...) are\n"
    "used as labels unless the pipeline items have associated text.\n"
    "\n"
    "Args:\n"
    "    pipeline: A built korvalen.Pipeline instance.\n"
    "    output: Output HTML file path. Default \"sphere_viz.html\".\n"
    "    title: Title shown in the visualization.\n"
    "    open_browser: Whether to open the result in a browser. Default True.\n"
    "    labels: Optional labels for each point (shown on hover); default the item IDs.\n"
    "    offline: Include Three.js in the page so it needs no network. Default False.\n"
    "    compact: Positions and categories as typed arrays, a smaller page. Default False.\n"
    "\n"
    "Returns:\n"
    "    Absolute path of the generated HTML file."};

}  // namespace

// Each returns add_function's result, so module setup sees a negative value when registration
// fails.
int add_visualize(PyObject* module) { return add_function(module, &visualize_def); }
int add_visualize_pipeline(PyObject* module) { return add_function(module, &visualize_pipeline_def); }

}  // namespace korvalen::py
