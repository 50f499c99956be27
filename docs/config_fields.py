"""What each configuration field means: the one description table behind the
configuration reference (docs/configuration.md is generated from it at build time).

Names, order, types and defaults of the fields that every written form holds come
from the module itself (`korvalen.Pipeline(...).config()` of the default
configuration); this table adds what the module cannot say: the sensible range,
what the field changes, and, for the fields written only when they differ from
their default, that default. tests/test_docs_build.py checks both ways: every
field of the default dict is described here, and every opt-in field's default is
what the module writes nothing for.

FIELDS: dotted name -> (range, what it changes).
OPT_IN: dotted name -> (type, default) for the fields absent from the default
written form (written only when set to another value).
"""

FIELDS = {
    "projection_kind": (
        '"Pca", "KernelPca", "LaplacianEigenmap", "UmapSphere"',
        "The projection family that places the items on the sphere: weighted PCA (category-balanced), "
        "kernel PCA, a Laplacian eigenmap of the k-NN graph, or the UMAP-style sphere layout."),
    "inner_sphere.min_size": (
        ">= 1",
        "Members a category (or domain group) needs before its own inner sphere is tried."),
    "inner_sphere.min_evr_improvement": (
        "[0, 1]",
        "How much the members' own PCA ratio must exceed the global one for an inner sphere to be kept."),
    "inner_sphere.kernel_pca_min_size": (
        ">= 1",
        "Members needed before kernel PCA is also tried for an inner sphere."),
    "inner_sphere.min_kernel_improvement": (
        "[0, 1]",
        "How much kernel PCA must beat linear PCA to replace it in an inner sphere."),
    "bridges.threshold_base": (
        "[0, 1] (a cosine)",
        "Base of the bridge threshold, threshold_base + (1 - EVR)^2 * threshold_evr_penalty: an item is a "
        "bridge between two categories when its affinity to the other category passes it."),
    "bridges.threshold_evr_penalty": (
        ">= 0",
        "How much a weak projection (low EVR) raises the bridge threshold."),
    "bridges.overlap_artifact_territorial": (
        "[0, 1]",
        "Territorial factor below which a bridge is classified an overlap artifact."),
    "bridges.balanced_affinity_quantile": (
        "[0, 1]",
        "Carried in the record and its written forms; no build step reads it."),
    "bridges.min_evr_for_classification": (
        "[0, 1]",
        "EVR below which bridges are not classified (they keep the label Weak)."),
    "routing.num_domain_groups": (
        ">= 1 (clamped to the number of categories)",
        "How many domain groups (coarse clusters of categories) are detected."),
    "routing.group_routing_alpha": (
        ">= 0 (0 turns routing off)",
        "At low EVR a nearest query is answered inside the domain group it falls clearly into: the "
        "ratio of the nearest to the second-nearest group distance must be below this."),
    "routing.low_evr_threshold": (
        "[0, 1]",
        "EVR at or above which hierarchical_nearest falls back to plain nearest."),
    "laplacian.k_neighbors": (
        ">= 1",
        "Neighbours per node of the Laplacian eigenmap's k-NN graph."),
    "laplacian.active_threshold": (
        ">= 0",
        "Absolute value above which an axis of a vector counts as active in the Laplacian eigenmap."),
    "umap.n_neighbors": (
        ">= 2",
        "Neighbours per item of the UMAP graph: larger keeps more global structure."),
    "umap.n_epochs": (
        ">= 1",
        "Optimisation epochs of the UMAP layout (ignored with epochs_by_size)."),
    "umap.category_weight": (
        ">= 0 (0 turns supervision off)",
        "Pull of each item toward its own category and push from others: tighter categories, fewer of "
        "the embeddings' own neighbourhoods kept."),
    "umap.min_dist": (
        "> 0, typically 0.001 to 1",
        "How closely the layout packs neighbours together."),
    "umap.warm_start_anchor": (
        ">= 0 (0 disables it)",
        "Weight pulling each item toward its start position (its PCA direction)."),
    "umap.seed": (
        "0 to 2^64 - 1",
        "Seed of the layout's sampling: the same seed gives the same bits at any thread count."),
    "umap.learning_rate": (
        "> 0",
        "The optimiser's initial step size (decays linearly to 0)."),
    "umap.negative_sample_rate": (
        ">= 1",
        "Repulsion samples per graph edge and epoch."),
    "umap.neighbor_graph": (
        '"forest", "exact", "hnsw"',
        "How the UMAP neighbour graph is found: a random-projection forest, an exact scan, or an HNSW "
        "graph index (high recall)."),
    "umap.fast_epoch": (
        "true, false",
        "The force coefficients by the library's vectorised x^b instead of libm: about half the fit "
        "time, other (equally reproducible) positions."),
    "umap.epochs_by_size": (
        "true, false",
        "Replaces n_epochs by 500 epochs up to 10,000 items and 200 above."),
    "spatial.coverage_samples": (
        ">= 1",
        "Sample points of the coverage estimate of the category caps."),
    "spatial.exclusivity_samples": (
        ">= 1",
        "Sample points of the cap-exclusivity estimate."),
    "spatial.voronoi_samples": (
        ">= 1",
        "Sample points of the Voronoi-area estimate."),
    "min_category_size": (
        ">= 1",
        "Smallest category that counts: smaller ones get no summary, bridges or inner sphere."),
    "query_space": (
        '"sphere", "embedding"',
        "Where item queries are answered (nearest, similar_above, hierarchical_nearest, concept_path's "
        "item graph, detect_globs and local_manifold neighbourhoods): on the sphere, or by cosine between "
        "the original vectors."),
    "category_space": (
        '"sphere", "embedding"',
        "Where category neighbours, bridges, the category graph and paths and domain groups are computed."),
    "faithful": (
        "true, false",
        "Every faithful choice at once: both spaces above in the embedding space and, for UmapSphere, "
        "the layout preset that keeps neighbourhoods. Positions, caps and the page stay on the sphere."),
    "embedding_index": (
        '"auto", "exact", "graph"',
        "How embedding-space queries find their nearest items: the exact blocked scan below 200,000 "
        "items and the HNSW graph index from there (auto), or either always."),
    "kernel_pca_solver": (
        '"power", "lanczos"',
        "How KernelPca finds its eigenvectors: power iteration, or thick-restart Lanczos (about a tenth "
        "of the passes over the kernel matrix)."),
}

OPT_IN = {
    "umap.learning_rate": ("float", 0.05),
    "umap.negative_sample_rate": ("int", 5),
    "umap.neighbor_graph": ("str", "forest"),
    "umap.fast_epoch": ("bool", False),
    "umap.epochs_by_size": ("bool", False),
    "query_space": ("str", "sphere"),
    "category_space": ("str", "sphere"),
    "faithful": ("bool", False),
    "embedding_index": ("str", "auto"),
    "kernel_pca_solver": ("str", "power"),
}

# The nested records' names, for the section headings.
RECORDS = {
    "": "PipelineConfig (top level)",
    "inner_sphere": "inner_sphere: InnerSphereConfig",
    "bridges": "bridges: BridgeConfig",
    "routing": "routing: RoutingConfig",
    "laplacian": "laplacian: LaplacianConfig",
    "umap": "umap: UmapConfig",
    "spatial": "spatial: SpatialConfig",
}


def default_config() -> dict:
    """The written form of the default configuration, as the module gives it."""
    import logging

    import korvalen

    # The tiny build's own log events (a clamped group count) are not the reader's.
    log = logging.getLogger("korvalen")
    level = log.level
    log.setLevel(logging.ERROR)
    try:
        return korvalen.Pipeline(["a"] * 3, [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]).config()
    finally:
        log.setLevel(level)


def flatten(config: dict, prefix: str = "") -> dict:
    """{dotted name: value} of the scalar fields of a configuration dict, in order."""
    out = {}
    for key, value in config.items():
        name = f"{prefix}{key}"
        if isinstance(value, dict):
            out.update(flatten(value, name + "."))
        else:
            out[name] = value
    return out


def rows() -> list:
    """(record, field, type, default, range, what it changes, written) for every
    field, records in declaration order, opt-in fields after the record's others."""
    written = flatten(default_config())
    names = list(written)
    for name in OPT_IN:
        if name not in written:
            names.append(name)
    order = {record: i for i, record in enumerate(RECORDS)}
    names.sort(key=lambda n: order.get(n.rpartition(".")[0], 0))  # stable: keeps field order within
    out = []
    for name in names:
        record, _, field = name.rpartition(".")
        if name in written:
            value = written[name]
            kind = "str" if isinstance(value, str) else "bool" if isinstance(value, bool) else \
                "int (unsigned)" if isinstance(value, int) else "float"
            when = "always"
        else:
            kind, value = OPT_IN[name]
            kind = "int (unsigned)" if kind == "int" else kind
            when = "when not the default"
        value_range, what = FIELDS[name]
        out.append((record, field, kind, value, value_range, what, when))
    return out


def _literal(value) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return f'"{value}"'
    return repr(value)


def markdown() -> str:
    """The reference's tables, one per record, as MyST markdown."""
    lines = []
    current = None
    for record, field, kind, value, value_range, what, when in rows():
        if record != current:
            current = record
            lines += ["", f"## {RECORDS[record]}", "",
                      "| Field | Type | Default | Range | What it changes | Written |",
                      "|---|---|---|---|---|---|"]
        cell = lambda text: str(text).replace("|", "\\|")  # noqa: E731
        lines.append(f"| `{field}` | {kind} | `{_literal(value)}` | {cell(value_range)} | {cell(what)} | {when} |")
    return "\n".join(lines).strip("\n") + "\n"
