// The Python vector-store classes: `InMemoryStore` (the brute-force cosine store)
// and `VectorStoreBridge` (a pipeline built from a store's records, queried in the
// store's ids).
//
// * InMemoryStore owns a shared handle to its core store; a bridge made from it
//   shares the same store, so records upserted later are seen by the next build.
//   Every call runs on the calling thread behind the store's reader-writer lock
//   (no thread pool per object): concurrent upserts are serialised by that lock,
//   never refused.
// * VectorStoreBridge takes an InMemoryStore (used natively) or any Python object
//   with count(), list_page(limit, cursor), search(query, k) and set_payload(ids,
//   fields) (korvalen_stores.VectorStore): each call takes the interpreter lock
//   for its own length only, pages and hits are read as column blocks (a page's
//   vectors as one float array), and an exception the object raises is raised
//   unchanged in place of the store error the core sees.
// * VectorStoreBridge guards itself with a borrow flag: the two builders change it
//   ("Already borrowed" while any call holds it), every other call only reads it
//   ("Already mutably borrowed" during a build).
// * Store and bridge errors raise RuntimeError with their message; record and
//   argument validation raise ValueError / TypeError; unknown ids and categories
//   of a query raise ValueError as the Pipeline's queries do.
#pragma once

#include "binding.h"

namespace korvalen::py {

// Registration (rows 49 and 50 of the module table).
int add_in_memory_store_class(PyObject* module);
int add_vector_store_bridge_class(PyObject* module);

}  // namespace korvalen::py
