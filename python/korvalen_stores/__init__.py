"""Vector stores for `korvalen.VectorStoreBridge` beyond the built-in `InMemoryStore`.

A bridge takes any object that implements the `VectorStore` protocol below: four
methods, each called with the interpreter lock held for the length of that one
call, and whose exceptions reach the bridge's caller unchanged. Two adapters for
embedded engines come with it, each importing its client only when used:

* `QdrantStore(client, collection)`: a Qdrant collection through `qdrant_client`
  (local mode, `QdrantClient(path=...)` or `QdrantClient(":memory:")`, or a server).
* `LanceStore(table)`: a LanceDB table.

For example::

    import korvalen, korvalen_stores
    bridge = korvalen.VectorStoreBridge(korvalen_stores.LanceStore(table))
    bridge.build_pipeline(category_key="category")
    bridge.sync_projections()   # _korvalen_r / _theta / _phi in the table's columns
"""
from __future__ import annotations

import re
from typing import TYPE_CHECKING, Any, Mapping, NamedTuple, Optional, Protocol, Sequence, runtime_checkable

if TYPE_CHECKING:  # pragma: no cover
    import numpy as np
    import numpy.typing as npt

__all__ = ["VectorStore", "Page", "Hits", "QdrantStore", "LanceStore"]


class Page(NamedTuple):
    """One page of a store's listing, as `VectorStore.list_page` returns it.

    ids
        the records' ids (str), in the store's listing order.
    vectors
        their vectors as one 2-D float array (n x dim; float32 or float64,
        C-contiguous, read as one block), or a sequence of rows (an item None for a
        record without a vector), or None when no record has one.
    metadata
        one dict (or None) per record, or a dict of columns {key: sequence of n
        values} where None leaves the key out, or None.
    next_cursor
        the cursor of the next page, or None after the last page.
    """

    ids: Sequence[str]
    vectors: Any
    metadata: Any
    next_cursor: Optional[str]


class Hits(NamedTuple):
    """Search results, best first, as `VectorStore.search` returns them.

    ids, vectors and metadata as in `Page`; scores: the cosine similarity of each
    record to the query (the bridge re-scores candidates that carry a vector).
    """

    ids: Sequence[str]
    scores: Sequence[float]
    vectors: Any
    metadata: Any


@runtime_checkable
class VectorStore(Protocol):
    """What `korvalen.VectorStoreBridge` needs from a store.

    count()
        the number of records.
    list_page(limit, cursor)
        at most `limit` records from `cursor` on (None: from the start) as a `Page`
        (or a 4-tuple of the same). The bridge pages from None until next_cursor is
        None.
    search(query, k)
        the k records most cosine-similar to `query` (a 1-D float64 NumPy array) as
        `Hits` (or a 4-tuple).
    set_payload(ids, fields)
        merge fields into the records' metadata. `fields` maps each key to one value
        per id: a float64 NumPy array when every value is a number, else a list. Ids
        the store does not hold may be ignored.

    Vectors that differ in length from the first record's, non-finite values and
    repeated ids fail a build with the bridge's usual RuntimeError; an exception a
    method raises fails the call with that exception, and a failed build leaves the
    bridge as it was.
    """

    def count(self) -> int: ...

    def list_page(self, limit: int, cursor: Optional[str]) -> Page | tuple[Any, Any, Any, Optional[str]]: ...

    def search(self, query: "npt.NDArray[np.float64]", k: int) -> Hits | tuple[Any, Any, Any, Any]: ...

    def set_payload(self, ids: list[str], fields: dict[str, Any]) -> None: ...


def _require(module: str, extra: str) -> Any:
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError as exc:  # pragma: no cover - depends on the environment
        raise ImportError(f"{module} is needed for this store: pip install 'korvalen[{extra}]'") from exc


def _matrix(rows: Sequence[Any], n: int) -> Any:
    """Rows of floats as one float64 array (None when no row has a vector)."""
    import numpy as np

    if n == 0 or all(r is None for r in rows):
        return None
    if any(r is None for r in rows):
        return [None if r is None else np.asarray(r, dtype=np.float64) for r in rows]
    return np.asarray(rows, dtype=np.float64)


# ---- Qdrant --------------------------------------------------------------------------------------
_DIGITS = re.compile(r"[0-9]+")


def _qdrant_id(store_id: str) -> int | str:
    # Qdrant ids are unsigned 64-bit integers or UUIDs: an integer travels as its
    # decimal text, a UUID as its canonical text (which always holds a hyphen).
    return int(store_id) if _DIGITS.fullmatch(store_id) else store_id


class QdrantStore:
    """A Qdrant collection as a korvalen vector store.

    client:      a `qdrant_client.QdrantClient` (local mode: `QdrantClient(path=...)`
                 or `QdrantClient(":memory:")`; a server client works the same way).
    collection:  the collection's name; its points carry one unnamed dense vector,
                 or pass `vector_name` for a named one.

    Ids: a point id that is an unsigned integer becomes its decimal text ("42"), a
    UUID its canonical text; both map back exactly. Vectors come back as Qdrant
    stores them (a cosine collection keeps them normalised). Metadata is the payload.

    Paging follows Qdrant's scroll in id order, the cursor being the next page's
    first id. Qdrant takes no snapshot: a point added during a build with an id
    beyond the cursor is read, one below it is not; a deleted point is not read
    once its page has not yet been reached; a payload changed on a later page is
    read as changed.

    set_payload sends one batch of per-point payload updates per call (a key is
    added or overwritten, the other keys stay).
    """

    def __init__(self, client: Any, collection: str, *, vector_name: str | None = None) -> None:
        self.client = client
        self.collection = collection
        self.vector_name = vector_name

    def __repr__(self) -> str:
        return f"QdrantStore(collection={self.collection!r})"

    def _vector(self, v: Any) -> Any:
        if isinstance(v, dict):
            return v.get(self.vector_name) if self.vector_name is not None else v.get("")
        return v

    def count(self) -> int:
        return int(self.client.count(self.collection, exact=True).count)

    def list_page(self, limit: int, cursor: Optional[str]) -> Page:
        points, following = self.client.scroll(
            self.collection, limit=limit, offset=None if cursor is None else _qdrant_id(cursor),
            with_payload=True, with_vectors=True if self.vector_name is None else [self.vector_name])
        rows = [self._vector(p.vector) for p in points]
        return Page([str(p.id) for p in points], _matrix(rows, len(points)), [p.payload for p in points],
                    None if following is None else str(following))

    def search(self, query: Any, k: int) -> Hits:
        if k == 0:
            return Hits([], [], None, None)
        found = self.client.query_points(
            self.collection, query=[float(x) for x in query], using=self.vector_name, limit=k,
            with_payload=True, with_vectors=True if self.vector_name is None else [self.vector_name]).points
        rows = [self._vector(p.vector) for p in found]
        return Hits([str(p.id) for p in found], [float(p.score) for p in found], _matrix(rows, len(found)),
                    [p.payload for p in found])

    def set_payload(self, ids: list[str], fields: dict[str, Any]) -> None:
        models = _require("qdrant_client.models", "qdrant")
        columns = {key: (values.tolist() if hasattr(values, "tolist") else list(values))
                   for key, values in fields.items()}
        operations = []
        for i, store_id in enumerate(ids):
            payload = {key: column[i] for key, column in columns.items() if column[i] is not None}
            operations.append(models.SetPayloadOperation(
                set_payload=models.SetPayload(payload=payload, points=[_qdrant_id(store_id)])))
        if operations:
            self.client.batch_update_points(self.collection, operations)


# ---- LanceDB -------------------------------------------------------------------------------------
def _metadata_column(column: Any) -> list[Any]:
    """An Arrow column's values as JSON-ready Python values: timestamps, dates and
    times as ISO 8601 text, durations as seconds, binary values as base64 text,
    decimals as their text; nested values alike."""
    pa = _require("pyarrow", "lancedb")
    return [_json_ready(v) for v in column.to_pylist()] if _needs_conversion(column.type, pa) \
        else column.to_pylist()


def _needs_conversion(t: Any, pa: Any) -> bool:
    types = pa.types
    if (types.is_temporal(t) or types.is_binary(t) or types.is_large_binary(t) or types.is_fixed_size_binary(t)
            or types.is_decimal(t)):
        return True
    if types.is_list(t) or types.is_large_list(t) or types.is_fixed_size_list(t):
        return _needs_conversion(t.value_type, pa)
    if types.is_struct(t):
        return any(_needs_conversion(t.field(i).type, pa) for i in range(t.num_fields))
    if types.is_map(t):
        return _needs_conversion(t.key_type, pa) or _needs_conversion(t.item_type, pa)
    return False


def _json_ready(v: Any) -> Any:
    import base64
    import datetime
    import decimal

    if isinstance(v, (datetime.datetime, datetime.date, datetime.time)):
        return v.isoformat()
    if isinstance(v, datetime.timedelta):
        return v.total_seconds()
    if isinstance(v, (bytes, bytearray, memoryview)):
        return base64.b64encode(bytes(v)).decode("ascii")
    if isinstance(v, decimal.Decimal):
        return str(v)
    if isinstance(v, list):
        return [_json_ready(x) for x in v]
    if isinstance(v, tuple):
        return [_json_ready(x) for x in v]
    if isinstance(v, dict):
        return {k: _json_ready(x) for k, x in v.items()}
    return v


class LanceStore:
    """A LanceDB table as a korvalen vector store.

    table
        a LanceDB table (`lancedb.connect(path).open_table(name)`).
    id_column
        the column of record ids (integers or strings; an integer id travels as its
        decimal text and maps back exactly).
    vector_column
        the column of fixed-size float vectors.

    Metadata is every other column; values JSON cannot hold travel as text:
    timestamps, dates and times in ISO 8601 ("2024-05-01T12:00:00"), binary values
    in base64, decimals as their digits (durations as seconds). A null id is
    refused with the row named. Search is LanceDB's vector search with the
    cosine distance (score = 1 - distance); without a vector index it is exact.

    Paging reads the table by offset, and every page checks that the table is still
    at the version of the first page: a build reads one consistent version, and a
    write committed through the same table object while a build pages (LanceDB
    rewrites or moves rows on update and delete, which would shift offsets) makes
    the next page raise RuntimeError "table changed while paging ...": build again.
    A table object opened elsewhere sees other writers' commits only as its
    `read_consistency_interval` allows.

    set_payload adds missing columns (float64 for numbers, nullable) and writes one
    batch with a merge_insert on the id column, updating those columns only. A
    table without an index on the id column gets a BTree index there first: with
    it LanceDB's merge_insert looks rows up instead of scanning the whole table for
    every batch (about five times faster at 100,000 rows).
    """

    def __init__(self, table: Any, *, id_column: str = "id", vector_column: str = "vector") -> None:
        self.table = table
        self.id_column = id_column
        self.vector_column = vector_column
        self._indexed = False  # an index on id_column seen (or made) by set_payload

    def __repr__(self) -> str:
        return f"LanceStore(table={getattr(self.table, 'name', '?')!r})"

    def _columns(self, data: Any, skip: tuple[str, ...], first: Optional[int] = None
                 ) -> tuple[list[str], Any, dict[str, list[Any]]]:
        import numpy as np

        n = data.num_rows
        ids = []
        for i, v in enumerate(data.column(self.id_column).to_pylist()):
            if v is None:
                where = f"row {first + i} of the table" if first is not None else "a search hit"
                raise ValueError(f"{where} has a null id (column {self.id_column!r}): every record needs an id")
            ids.append(str(v))
        vectors: Any = None
        if n and self.vector_column in data.column_names:
            column = data.column(self.vector_column).combine_chunks()
            if column.null_count == 0:
                flat = column.flatten().to_numpy(zero_copy_only=False)
                vectors = np.ascontiguousarray(flat.reshape(n, -1))
            else:
                vectors = [None if v is None else np.asarray(v, dtype=np.float64) for v in column.to_pylist()]
        metadata = {name: _metadata_column(data.column(name)) for name in data.column_names
                    if name not in (self.id_column, self.vector_column) + skip}
        return ids, vectors, metadata

    def count(self) -> int:
        return int(self.table.count_rows())

    def list_page(self, limit: int, cursor: Optional[str]) -> Page:
        version, offset = (self.table.version, 0) if cursor is None else map(int, cursor.split(":"))
        if self.table.version != version:
            raise RuntimeError(f"table changed while paging (version {version} -> {self.table.version}): "
                               "build again")
        data = self.table.search().offset(offset).limit(limit).to_arrow()
        ids, vectors, metadata = self._columns(data, (), offset)
        following = offset + len(ids)
        done = len(ids) < limit or following >= self.table.count_rows()
        return Page(ids, vectors, metadata, None if done else f"{version}:{following}")

    def search(self, query: Any, k: int) -> Hits:
        import numpy as np

        if k == 0:
            return Hits([], [], None, None)
        data = (self.table.search(np.asarray(query, dtype=np.float32), vector_column_name=self.vector_column)
                .distance_type("cosine").limit(k).to_arrow())
        ids, vectors, metadata = self._columns(data, ("_distance",))
        scores = [1.0 - d for d in data.column("_distance").to_pylist()]
        return Hits(ids, scores, vectors, metadata)

    def set_payload(self, ids: list[str], fields: dict[str, Any]) -> None:
        pa = _require("pyarrow", "lancedb")
        if not ids:
            return
        schema = self.table.schema
        # Arrow parses the decimal texts back into the id column's integer type.
        columns = {self.id_column: pa.array(ids, type=pa.string()).cast(schema.field(self.id_column).type)}
        for name, values in fields.items():
            columns[name] = pa.array(values, type=pa.float64()) if hasattr(values, "dtype") else pa.array(values)
        batch = pa.table(columns)
        missing = [batch.schema.field(name) for name in fields if name not in schema.names]
        if missing:
            self.table.add_columns([f.with_nullable(True) for f in missing])
        if not self._indexed:
            if not any(list(getattr(i, "columns", [])) == [self.id_column] for i in self.table.list_indices()):
                from lancedb.index import BTree

                self.table.create_index(self.id_column, config=BTree())
            self._indexed = True
        self.table.merge_insert(self.id_column).when_matched_update_all().execute(batch)
