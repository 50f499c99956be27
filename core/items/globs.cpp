/*
 * Clusters 3-D points by direction. kmeans_3d_assignments runs spherical k-means with the angle
 * between vectors as the distance, and kmeans_3d adds the clustering's silhouette. build_globs
 * turns a finished assignment into one summary per non-empty cluster. GlobResult::detect ties
 * these together: it either runs one given cluster count or runs every count from 2 to a bound in
 * batches of 16 and keeps the first best silhouette, polling the stop check between runs.
 */
#include "items/globs.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry/conversions.h"
#include "geometry/vec3.h"
#include "items/silhouette.h"
#include "items/vector_angle.h"
#include "support/contract.h"
#include "support/parallel.h"

namespace korvalen {
namespace {

// A run that has not settled after this many centroid updates returns the assignments that its
// last update was computed from.
constexpr std::size_t kMaxUpdates = 50;
// Points below which an assignment pass stays on the calling thread.
constexpr std::size_t kMinParallelPoints = 4096;

}  // namespace

std::vector<std::size_t> kmeans_3d_assignments(std::span<const CartesianPoint> points, std::size_t k) {
    KORVALEN_ASSERT(k >= 1, "kmeans_3d needs at least one cluster");
    const std::size_t n = points.size();
    std::vector<std::size_t> assignments(n, 0);
    // With no points there is nothing to pick initial centroids from, so this returns early.
    if (n == 0) return assignments;

    std::vector<CartesianPoint> centroids(k);
    // Spreads the starting centroids evenly over point order, e.g. n = 10, k = 3 picks points 0, 3
    // and 6; when k > n some picks repeat (n = 2, k = 3 picks 0, 0, 1), and duplicate centroids
    // lose every tie to the earlier one.
    for (std::size_t i = 0; i < k; ++i) {
        // ⌊i·n/k⌋ = i·⌊n/k⌋ + ⌊i·(n mod k)/k⌋, which cannot overflow (i·(n mod k) < k²).
        const std::size_t pick = i * (n / k) + i * (n % k) / k;
        centroids[i] = points[pick];
    }
    // Point norms are computed once and reused in every pass. The unit directions feed the
    // centroid sums, so a long vector pulls its centroid no harder than a short one.
    std::vector<double> point_norms(n), centroid_norms(k);
    std::vector<CartesianPoint> directions(n);
    for (std::size_t i = 0; i < n; ++i) {
        point_norms[i] = magnitude(points[i]);
        directions[i] = normalize(points[i]);
    }

    // Assignments are written into a separate buffer so the pass can be compared with the previous
    // one; each worker writes only its own next[i] and reads shared data that does not change
    // during the pass.
    std::vector<std::size_t> next(n);
    std::vector<CartesianPoint> sums(k);
    std::vector<std::size_t> members(k);
    for (std::size_t updates = 0;;) {
        // Centroids move after each update, so their norms are refreshed at the start of every
        // pass.
        for (std::size_t c = 0; c < k; ++c) centroid_norms[c] = magnitude(centroids[c]);
        parallel::for_each_index(n, kMinParallelPoints, [&](std::size_t i) {
            std::size_t best = 0;
            double best_d = vector_angle_with_norms(points[i], point_norms[i], centroids[0], centroid_norms[0]);
            for (std::size_t c = 1; c < k; ++c) {
                const double d = vector_angle_with_norms(points[i], point_norms[i], centroids[c], centroid_norms[c]);
                // The comparison is strict, so a tie goes to the lowest centroid index.
                if (d < best_d) {
                    best_d = d;
                    best = c;
                }
            }
            next[i] = best;
        });
        // The first pass is compared with the all-zero start, so if every point is already nearest
        // centroid 0 the run stops without any update.
        if (next == assignments) break;
        assignments.swap(next);

        std::fill(sums.begin(), sums.end(), CartesianPoint{});
        std::fill(members.begin(), members.end(), 0);
        for (std::size_t i = 0; i < n; ++i) {
            sums[assignments[i]] = vec3::add(sums[assignments[i]], directions[i]);
            ++members[assignments[i]];
        }
        for (std::size_t c = 0; c < k; ++c) {
            // An empty cluster keeps its previous centroid.
            if (members[c] > 0) centroids[c] = normalize(sums[c]);
        }
        // After the last allowed update the assignments stay those it was computed from.
        if (++updates == kMaxUpdates) break;
    }
    return assignments;
}

KMeansResult kmeans_3d(std::span<const CartesianPoint> points, std::size_t k) {
    KMeansResult result;
    result.assignments = kmeans_3d_assignments(points, k);
    result.silhouette = silhouette(points, Clustering{result.assignments, k});
    return result;
}

std::vector<ConceptGlob> build_globs(std::span<const CartesianPoint> points, std::span<const std::string> ids,
                                     std::span<const std::size_t> assignments, std::size_t k) {
    const std::size_t n = points.size();
    KORVALEN_ASSERT(ids.size() == n && assignments.size() == n, "build_globs: one id and assignment per point");
    // Members of each cluster in ascending point index (points assigned outside
    // [0, k) belong to no glob).
    std::vector<std::vector<std::size_t>> members(k);
    for (std::size_t i = 0; i < n; ++i) {
        if (assignments[i] < k) members[assignments[i]].push_back(i);
    }
    std::vector<ConceptGlob> globs;
    for (std::size_t c = 0; c < k; ++c) {
        if (members[c].empty()) continue;
        CartesianPoint sum{};
        // The centroid is recomputed from the final members' directions rather than taken from the
        // k-means run.
        for (const std::size_t i : members[c]) sum = vec3::add(sum, normalize(points[i]));
        ConceptGlob glob;
        glob.id = c;
        glob.centroid = normalize(sum);
        glob.member_ids.reserve(members[c].size());
        glob.member_distances.reserve(members[c].size());
        for (const std::size_t i : members[c]) {
            const double d = vector_angle(points[i], glob.centroid);
            glob.member_ids.push_back(ids[i]);
            glob.member_distances.push_back(d);
            if (d > glob.radius) glob.radius = d;  // NaN never compares greater
        }
        globs.push_back(std::move(glob));
    }
    return globs;
}

GlobResult GlobResult::detect(std::span<const CartesianPoint> points, std::span<const std::string> ids,
                              std::optional<std::size_t> k, std::size_t max_k, const StopCheck& stop) {
    const std::size_t n = points.size();
    KORVALEN_ASSERT(ids.size() == n, "detect: one id per point");
    // Example: n = 100 and max_k = 10 give 10; max_k = 0 gives 2; n = 5 and max_k = 10 give 5.
    // With n >= 2 this is never below 2, so the clamp below has ordered bounds.
    const std::size_t upper = std::min(n, std::max<std::size_t>(max_k, 2));

    GlobResult result;
    result.k = 2;
    result.silhouette = -std::numeric_limits<double>::infinity();
    std::vector<std::size_t> assignments;
    if (n < 2) {
        // No cluster count is valid; the single point (if any) forms cluster 0.
        assignments.assign(n, 0);
    } else if (k) {
        // Example: k = 1 becomes 2, and k = 50 with upper 10 becomes 10.
        result.k = std::clamp<std::size_t>(*k, 2, upper);
        KMeansResult run = kmeans_3d(points, result.k);
        assignments = std::move(run.assignments);
        result.silhouette = run.silhouette;
    } else {
        // Cluster a batch of candidate counts, then score the batch in one pairwise
        // pass (each score is the same bits as scoring it alone); batches bound the
        // memory a large max_k would take.
        constexpr std::size_t kBatch = 16;
        // Example: upper = 40 gives the batches 2–17, 18–33 and 34–40.
        for (std::size_t first = 2; first <= upper; first += kBatch) {
            const std::size_t last = std::min(upper, first + kBatch - 1);
            std::vector<std::vector<std::size_t>> runs;
            std::vector<Clustering> clusterings;
            for (std::size_t c = first; c <= last; ++c) {
                // A stop returns before build_globs, so globs stays empty, while k and silhouette
                // keep the best result from earlier batches.
                if (stop()) return result;
                runs.push_back(kmeans_3d_assignments(points, c));
            }
            if (stop()) return result;
            // Each Clustering views the vector in runs; runs[r] is moved out only after all the
            // batch's scores are computed.
            for (std::size_t r = 0; r < runs.size(); ++r) clusterings.push_back({runs[r], first + r});
            const std::vector<double> scores = silhouettes(points, clusterings);
            for (std::size_t r = 0; r < runs.size(); ++r) {
                if (scores[r] > result.silhouette) {  // strict: ties keep the smaller count
                    result.silhouette = scores[r];
                    result.k = first + r;
                    assignments = std::move(runs[r]);
                }
            }
            if (last == upper) break;
        }
    }
    // No scored clustering beat −∞ (all scores NaN): nothing was kept, no globs.
    if (assignments.size() != n) return result;
    // This also runs for fewer than two points: a single point gives one glob with id 0, and no
    // points give no globs.
    result.globs = build_globs(points, ids, assignments, result.k);
    return result;
}

}  // namespace korvalen
