"""A second, independent writer and reader of the archive format, written from
docs/format.md alone. The format test compares it with the program and with
the example archives of that document.

Plain Python, no third-party modules. Slow on purpose: it follows the
documented procedures step by step (the ordering is the selection procedure,
not a sort), so that a disagreement points at the document or the program.
"""

SIGNATURE = b"VXPK"
NORMAL, VARIATION, NON_COMPRESSION = 0, 1, 2
HEAD_SIZE = 6
CODED_HEAD_SIZE = 1034


def to_int32(value):
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value & 0x80000000 else value


class Node:
    __slots__ = ("symbol", "count", "zero", "one")

    def __init__(self, symbol, count, zero=None, one=None):
        self.symbol = symbol
        self.count = count
        self.zero = zero
        self.one = one

    def is_leaf(self):
        return self.zero is None


def order_nodes(nodes, last):
    """Selection passes over positions 0..last; positions are 8-bit."""
    for i in range(last + 1):
        m = i
        j = (i + 1) % 256
        while j <= last:
            if nodes[j].count > nodes[m].count:
                m = j
            j += 1
        nodes[i], nodes[m] = nodes[m], nodes[i]


def build_tree(counts):
    """The code tree of a table of 256 counts; None when no count is positive."""
    nodes = [Node(s, c) for s, c in enumerate(counts) if c > 0]
    if not nodes:
        return None
    last = len(nodes) - 1
    order_nodes(nodes, last)
    while last > 0:
        last -= 1
        zero, one = nodes[last], nodes[last + 1]
        nodes[last] = Node(None, to_int32(zero.count + one.count), zero, one)
        del nodes[last + 1]
        order_nodes(nodes, last)
    return nodes[0]


def assign_codes(root):
    """symbol -> code as a string of '0' and '1', the step from the root first."""
    codes = {}
    stack = [(root, "")]
    while stack:
        node, path = stack.pop()
        if node.is_leaf():
            codes[node.symbol] = path
        else:
            stack.append((node.one, path + "1"))
            stack.append((node.zero, path + "0"))
    return codes


def symbols(model, data):
    if model == NORMAL:
        return list(data)
    previous = 0
    out = []
    for b in data:
        out.append((previous - b) % 256)
        previous = b
    return out


def count_symbols(model, data):
    counts = [0] * 256
    for s in symbols(model, data):
        counts[s] += 1
    return counts


def coded_bits(counts, codes):
    return sum(counts[s] * len(code) for s, code in codes.items())


def choose_method(size, normal_bits, variation_bits):
    def estimate(bits):
        return bits // 8 + 1284  # bits are never negative here

    if estimate(normal_bits) >= size and estimate(variation_bits) >= size:
        return NON_COMPRESSION
    return NORMAL if normal_bits <= variation_bits else VARIATION


def code_stream(model, data, codes):
    bits = "".join(codes[s] for s in symbols(model, data))
    bits += "0" * (8 - len(bits) % 8)  # the final byte is always written
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


def le32(value):
    return (value & 0xFFFFFFFF).to_bytes(4, "little")


def pack(data):
    """The archive the program writes for data, and the method it chose."""
    results = {}
    for model in (NORMAL, VARIATION):
        counts = count_symbols(model, data)
        root = build_tree(counts)
        codes = assign_codes(root) if root is not None else {}
        results[model] = (counts, codes, coded_bits(counts, codes))
    method = choose_method(len(data), results[NORMAL][2], results[VARIATION][2])
    head = SIGNATURE + method.to_bytes(2, "little")
    if method == NON_COMPRESSION:
        return head + data, method
    counts, codes, _ = results[method]
    body = b"".join(le32(c) for c in counts) + le32(len(data))
    return head + body + code_stream(method, data, codes), method


def unpack(archive):
    """The restored bytes of a valid archive (ValueError for an invalid one)."""
    if len(archive) < HEAD_SIZE:
        raise ValueError("shorter than the head")
    method = int.from_bytes(archive[4:6], "little")
    if archive[:4] != SIGNATURE or method > NON_COMPRESSION:
        raise ValueError("not an archive")
    if method == NON_COMPRESSION:
        return archive[HEAD_SIZE:]
    if len(archive) < CODED_HEAD_SIZE:
        raise ValueError("shorter than the coded head")
    counts = [to_int32(int.from_bytes(archive[6 + 4 * s:10 + 4 * s], "little")) for s in range(256)]
    size = to_int32(int.from_bytes(archive[1030:1034], "little"))
    root = build_tree(counts)
    out = []
    if root is not None and root.is_leaf():
        out = [root.symbol] * max(size, 0)
    elif root is not None:
        node = root
        for byte in archive[CODED_HEAD_SIZE:]:
            for bit in range(7, -1, -1):
                node = node.one if byte >> bit & 1 else node.zero
                if node.is_leaf():
                    out.append(node.symbol)
                    node = root
    restored = bytearray()
    previous = 0
    for s in out[:max(size, 0)]:
        if method == VARIATION:
            previous = (previous - s) % 256
            restored.append(previous)
        else:
            restored.append(s)
    restored.extend(b"\0" * (max(size, 0) - len(restored)))
    return bytes(restored)
