// The dialogue's code tree: the module-level root of the tree built last,
// over nodes that are never released while the program runs.
#include <cstdlib>

#include "huffman/code_tree.h"
#include "platform/fatal.h"

CodeNode* root = nullptr;

namespace {

constexpr Site siteNodeAllocation = MakeSite(codeTreeModule, 0x0001);

// Every tree gets a store of its own, linked from here, so that its nodes
// stay reachable (and can be released by a harness).
struct StoreLink {
    StoreLink* next;
    TreeStore store;
};

StoreLink* stores = nullptr;

void BuildWith(const CountTable& counts, const CodeNode* (*build)(const CountTable&, TreeStore*))
{
    auto* link = static_cast<StoreLink*>(std::malloc(sizeof(StoreLink)));
    if (link == nullptr) FatalError(ErrorNodeAllocation, siteNodeAllocation);
    link->next = stores;
    stores = link;
    root = const_cast<CodeNode*>(build(counts, &link->store));
}

} // namespace

void BuildTree(const CountTable& counts)
{
    BuildWith(counts, BuildTreeIn);
}

void BuildTreePlain(const CountTable& counts)
{
    BuildWith(counts, BuildTreeInPlain);
}

void ReleaseTrees()
{
    while (stores != nullptr) {
        StoreLink* next = stores->next;
        std::free(stores);
        stores = next;
    }
    root = nullptr;
}
