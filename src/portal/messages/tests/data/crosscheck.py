"""Decodes the C++ encodings of a set of messages and encodes the same values.

Usage: crosscheck.py <generated module dir> <case dir>

Each case <n> in the case dir has <n>.type (full type name), <n>.txt (the
values in text form) and <n>.cpp.bin (the C++ encoding). The script checks
that the C++ bytes decode to the values of the text form and writes its own
encoding of those values to <n>.py.bin. Exits 1 on the first difference.
"""
import importlib
import os
import sys

sys.path.insert(0, sys.argv[1])

from google.protobuf import symbol_database, text_format  # noqa: E402

# Every generated module in the module dir registers its types.
for module in sorted(os.listdir(sys.argv[1])):
    if module.endswith("_pb2.py"):
        importlib.import_module(module[:-3])


def main():
    case_dir = sys.argv[2]
    names = sorted(f[:-5] for f in os.listdir(case_dir) if f.endswith(".type"))
    if not names:
        print("no cases")
        return 1
    for name in names:
        base = os.path.join(case_dir, name)
        with open(base + ".type") as f:
            type_name = f.read().strip()
        cls = symbol_database.Default().GetSymbol(type_name)
        with open(base + ".txt") as f:
            expected = text_format.Parse(f.read(), cls())
        with open(base + ".cpp.bin", "rb") as f:
            decoded = cls.FromString(f.read())
        if decoded != expected:
            print("case %s: C++ bytes decode to %s, expected %s" % (name, decoded, expected))
            return 1
        with open(base + ".py.bin", "wb") as f:
            f.write(expected.SerializeToString(deterministic=True))
    print("crosscheck ok %d" % len(names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
