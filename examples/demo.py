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


KIND_NAMES = {"LinearPca": "Pca"}  # inner spheres report their fit as LinearPca or KernelPca


def show_hits(hits, names, texts):
    for hit in hits:
        j = int(hit.id.split("-")[1])
        print(f"  {hit.distance:6.3f} rad  {hit.category:<11} {names[j]:<34} {short(texts[j], 44)}")


def main():
    categories, embeddings, names, texts = load_corpus()
    start = time.perf_counter()
    p = korvalen.Pipeline(categories, embeddings)
    seconds = time.perf_counter() - start
    start = time.perf_counter()
    faithful = korvalen.Pipeline(categories, embeddings, config={"faithful": True})
    faithful_seconds = time.perf_counter() - start
    print(f"Built {p!r} in {seconds:.2f} s (the default configuration)")
    print(f"Built {faithful!r} in {faithful_seconds:.2f} s (config={{\"faithful\": True}})")
    print(f"  {len(p.unique_categories())} categories; both project onto the sphere with "
          f"{p.config()['projection_kind']}, whose three axes keep {p.explained_variance_ratio:.1%} of the variance")
    print("  The default answers every question on the 3-D map; the faithful pipeline answers item\n"
          "  queries by cosine between the original 384-D embeddings and takes the category geometry\n"
          "  from the 384-D centroids, while positions, caps and the page stay on the sphere.")
    print("\nHow faithful the answers are (500 sampled items against their exact 10 nearest neighbours;\n"
          "recall and agreement are fractions from 0 to 1, 1 is perfect):")
    print_fidelity("default", p)
    print_fidelity("faithful", faithful)

    warnings = p.projection_warnings()
    print("\nProjection warnings (default map):" if warnings else "\nProjection warnings: none")
    for w in warnings:
        print(f"  [{w.severity}] {w.message}")
    if any(w.severity == "Critical" for w in warnings):
        print(f"  What this means here: EVR, the explained-variance ratio, is the share of the corpus's\n"
              f"  variance that the three PCA axes keep ({p.explained_variance_ratio:.1%} of 384-dimensional sentence\n"
              "  embeddings), so positions on the global sphere are coarse and answers taken from the map\n"
              "  alone miss most true neighbours (the recall above). The faithful pipeline answers from the\n"
              "  embeddings instead; for a map that keeps neighbourhoods rather than variance, build with\n"
              "  config={\"projection_kind\": \"UmapSphere\"} (compared at the end).")

    index = {name: i for i, name in enumerate(names)}
    for probe in ("json.dumps", "socket.create_connection", "statistics.median"):
        if probe not in index:
            continue
        i = index[probe]
        print(f"\nNearest to {probe}: \"{short(texts[i], 60)}\"")
        print("  faithful (cosine between embeddings):")
        show_hits(faithful.nearest(embeddings[i], k=5), names, texts)
        print("  default (positions on the map):")
        show_hits(p.nearest(embeddings[i], k=5), names, texts)
    print("  (distances are angles in radians: between embeddings for the faithful answers, between\n"
          "  positions on the sphere for the default; ids are \"s-\" and the corpus index)")

    source, target = "json", "socket"
    print(f"\nCategory path {source} -> {target} (confidences run from 0 to 1: a hop's confidence is the\n"
          "strength of its best bridge item, the path's is the product of its hops, each counted at least\n"
          "0.01; bridge labels are \"not classified\" where the map keeps too little variance to classify them):")
    for label, pipeline in (("faithful", faithful), ("default", p)):
        route = pipeline.category_concept_path(source, target)
        print(f"  {label}:")
        if route is None:
            print("    no path")
            continue
        for step in route.steps:
            bridges = ", ".join(f"{names[b.item_index]} ({b.classification if b.classified else 'not classified'})"
                                for b in step.bridges_to_next[:2])
            print(f"    {step.category_name:<11} cumulative {step.cumulative_distance:6.3f} rad  "
                  f"hop confidence {step.hop_confidence:.3f}" + (f"   via {bridges}" if bridges else ""))
        print(f"    path confidence {route.path_confidence:.3g}")

    print("\nDomain groups: (faithful, from the 384-D category centroids)")
    for g in faithful.domain_groups():
        print(f"  {g.total_items:4d} items: {', '.join(g.category_names)}")

    summaries, inner_spheres = p.category_stats()
    print("\nCategory stats (largest 8, on the default map; spread is the mean angle from the members to\n"
          "their centroid in radians, cohesion = 1 / (1 + spread), bridge quality the mean strength of\n"
          "the category's bridges, from 0 to 1):")
    for s in sorted(summaries, key=lambda s: -s.member_count)[:8]:
        print(f"  {s.name:<11} {s.member_count:3d} items  spread {s.angular_spread:.3f} rad  "
              f"cohesion {s.cohesion:.3f}  bridge quality {s.bridge_quality:.4f}")
    shown = sorted(inner_spheres, key=lambda s: -s.evr_improvement)[:5]
    print(f"\nInner spheres: the {len(shown)} of {len(inner_spheres)} with the largest gain, sharper local "
          "projections\nwhere the global one is weak (EVR of the category's own 3-D fit vs the global map's):")
    for sphere in shown:
        kind = KIND_NAMES.get(sphere.projection_type, sphere.projection_type)
        print(f"  {sphere.category_name:<11} {kind:<9} EVR {sphere.inner_evr:.1%} "
              f"(global {sphere.global_subset_evr:.1%})")

    start = time.perf_counter()
    umap = korvalen.Pipeline(categories, embeddings, config={"projection_kind": "UmapSphere"})
    seconds = time.perf_counter() - start
    print(f"\nThe same corpus on the UMAP sphere ({seconds:.2f} s), a map that keeps neighbourhoods "
          f"(its score, {umap.explained_variance_ratio:.3f},\nis the share of kNN neighbourhoods the layout "
          "keeps, not a variance):")
    print_fidelity("UmapSphere", umap)
    i = index.get("json.dumps", 0)
    show_hits(umap.nearest(embeddings[i], k=4), names, texts)


def print_fidelity(name, p):
    r = p.fidelity(sample=500, k=10, seed=0)
    print(f"  {name + ':':<11} nearest recall {r['nearest_recall']:.3f}, map (layout) recall "
          f"{r['layout_recall']:.3f}, trustworthiness {r['trustworthiness']:.3f}, category agreement "
          f"{r['category_agreement_nearest']:.3f}\n              (agreement of the exact neighbours: "
          f"{r['category_agreement_embedding']:.3f}), the item itself first {r['self_retrieval']:.0%}")


if __name__ == "__main__":
    main()
