"""korvalen's main job on a real corpus: 1,052 docstrings of 32 Python standard-library
modules, embedded with MiniLM (384 dimensions) and labelled by module.

    python3 -m pip install . && python3 examples/demo.py

The corpus lives in examples/data/ (regenerate it with make_stdlib_corpus.py).
"""
import array
import pathlib
import sys
import time

import korvalen

DATA = pathlib.Path(__file__).resolve().parent / "data"
DIM = 384


def load_corpus():
    raw = array.array("f")
    with open(DATA / "stdlib_minilm.f32", "rb") as f:
        raw.frombytes(f.read())
    if sys.byteorder != "little":
        raw.byteswap()
    rows = [line.rstrip("\n").split("\t") for line in open(DATA / "stdlib_minilm.tsv", encoding="utf-8")]
    embeddings = [raw[i * DIM:(i + 1) * DIM].tolist() for i in range(len(rows))]
    categories = [module for module, _, _ in rows]
    names = [name for _, name, _ in rows]
    texts = [text for _, _, text in rows]
    return categories, embeddings, names, texts


def short(text, width=70):
    return text if len(text) <= width else text[: width - 1] + "…"


def main():
    categories, embeddings, names, texts = load_corpus()
    start = time.perf_counter()
    p = korvalen.Pipeline(categories, embeddings)
    seconds = time.perf_counter() - start
    print(f"Built {p!r} in {seconds:.2f} s")
    print(f"  {len(p.unique_categories())} categories, projection {p.projection_kind}, "
          f"explained variance ratio {p.explained_variance_ratio:.3f}")

    print_fidelity("default", p)

    warnings = p.projection_warnings()
    print("\nProjection warnings:" if warnings else "\nProjection warnings: none")
    for w in warnings:
        print(f"  [{w.severity}] {w.message}")
    if any(w.severity == "Critical" for w in warnings):
        print(f"  What this means here: three PCA axes keep only {p.explained_variance_ratio:.1%} of the variance\n"
              "  of 384-dimensional sentence embeddings, so positions on the global sphere are coarse.\n"
              "  korvalen then routes each query into the inner sphere of its domain group (shown at\n"
              "  the end), and path confidences come out near zero. For a global layout that keeps\n"
              "  neighbourhoods instead of variance, build with config={\"projection_kind\": \"UmapSphere\"}\n"
              "  (compared at the end).")

    index = {name: i for i, name in enumerate(names)}
    for probe in ("json.dumps", "socket.create_connection", "statistics.median"):
        if probe not in index:
            continue
        i = index[probe]
        print(f"\nNearest to {probe}: \"{short(texts[i], 60)}\"")
        for hit in p.nearest(embeddings[i], k=6):
            j = int(hit.id.split("-")[1])
            print(f"  {hit.distance:6.3f}  {hit.category:<11} {names[j]:<34} {short(texts[j], 48)}")
    print("  (distances are angles of arc on the sphere, in radians; ids are \"s-\" and the corpus index)")

    source, target = "json", "socket"
    route = p.category_concept_path(source, target)
    print(f"\nCategory path {source} -> {target}:")
    if route is None:
        print("  no path")
    else:
        for step in route.steps:
            bridges = ", ".join(names[b.item_index] for b in step.bridges_to_next[:2])
            print(f"  {step.category_name:<11} cumulative {step.cumulative_distance:6.3f}  "
                  f"hop confidence {step.hop_confidence:.3g}" + (f"   via {bridges}" if bridges else ""))
        print(f"  path confidence {route.path_confidence:.3g}")

    print("\nDomain groups:")
    for g in p.domain_groups():
        print(f"  {g.total_items:4d} items: {', '.join(g.category_names)}")

    summaries, inner_spheres = p.category_stats()
    print("\nCategory stats (largest 8):")
    for s in sorted(summaries, key=lambda s: -s.member_count)[:8]:
        print(f"  {s.name:<11} {s.member_count:3d} items  spread {s.angular_spread:.3f}  "
              f"cohesion {s.cohesion:.3f}  bridge quality {s.bridge_quality:.4f}")
    print(f"\nInner spheres ({len(inner_spheres)}): sharper local projections where the global one is weak")
    for sphere in sorted(inner_spheres, key=lambda s: -s.evr_improvement)[:5]:
        print(f"  {sphere.category_name:<11} {sphere.projection_type:<9} EVR {sphere.inner_evr:.3f} "
              f"(global {sphere.global_subset_evr:.3f})")

    start = time.perf_counter()
    umap = korvalen.Pipeline(categories, embeddings, config={"projection_kind": "UmapSphere"})
    seconds = time.perf_counter() - start
    print(f"\nThe same corpus on the UMAP sphere ({seconds:.2f} s): neighbourhood preservation "
          f"{umap.explained_variance_ratio:.3f}")
    i = names.index("json.dumps") if "json.dumps" in names else 0
    for hit in umap.nearest(embeddings[i], k=4):
        j = int(hit.id.split("-")[1])
        print(f"  {hit.distance:6.3f}  {hit.category:<11} {names[j]:<34} {short(texts[j], 48)}")

    start = time.perf_counter()
    faithful = korvalen.Pipeline(categories, embeddings, config={"faithful": True})
    seconds = time.perf_counter() - start
    print(f"\nFaithful answers: built {faithful!r} in {seconds:.2f} s")
    print("  Item queries answer by cosine between the original embeddings and the category\n"
          "  geometry comes from the 384-D centroids; positions, caps and the page stay on the sphere.")
    print_fidelity("faithful", faithful)
    for hit in faithful.nearest(embeddings[i], k=4):
        j = int(hit.id.split("-")[1])
        print(f"  {hit.distance:6.3f}  {hit.category:<11} {names[j]:<34} {short(texts[j], 48)}")
    print("  (distances are angles between the embeddings, in radians)")
    route = faithful.category_concept_path(source, target)
    if route is not None:
        print(f"  Category path {source} -> {target}: "
              + " -> ".join(step.category_name for step in route.steps)
              + f"  (path confidence {route.path_confidence:.3f})")


def print_fidelity(name, p):
    r = p.fidelity(sample=500, k=10, seed=0)
    print(f"  Fidelity ({name}, {r['sample']} sampled items, k={r['k']}): nearest recall "
          f"{r['nearest_recall']:.3f}, layout recall {r['layout_recall']:.3f}, trustworthiness "
          f"{r['trustworthiness']:.3f},\n    category agreement {r['category_agreement_nearest']:.3f} "
          f"(exact neighbours {r['category_agreement_embedding']:.3f}), self retrieval {r['self_retrieval']:.2f}")


if __name__ == "__main__":
    main()
