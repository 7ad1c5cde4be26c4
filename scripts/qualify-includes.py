#!/usr/bin/env python3
"""Includes of our own headers name their folder from src/ ("imagefiles/png/pngwrite.h").

Rewrites every quoted include in src/, tests/, fuzz/ and bench/ that reaches a header of src/ by a
bare or partial name (through the including file's folder or a target's include folder) to its
path from src/, the one include root. A name that fits two headers of src/ stops the run.

  qualify-includes.py [--check] [SOURCE_DIR]

With --check nothing is written: the includes that would change are listed, and so are includes
that reach up a layer (src/base/ or src/imagefiles/ including a folder above it); the exit status
is 1 when there is any (the ctest lint_includes).
"""
import pathlib
import re
import sys

# Made by the build into its generated folder, named from there as headers of src/ are.
GENERATED = {"version.h", "imagefiles/formatfolders.h"}
# Folders of the test programs' own headers (tests/CMakeLists.txt, tests/support/).
TEST_INCLUDE_DIRS = ["tests", "tests/support"]
# What the bottom layers may include of ours: the base nothing but itself, the picture files
# nothing of the panes, the window or the command line.
MAY_INCLUDE = {"base": {"base"}, "imagefiles": {"base", "imagefiles"}}
INCLUDE = re.compile(r'^(\s*#\s*include\s+")([^"]+)(")', re.M)


def sources(root, folder):
    return sorted(p for p in (root / folder).rglob("*") if p.suffix in (".h", ".cpp") and p.is_file())


def main(argv):
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    root = pathlib.Path(args[0] if args else pathlib.Path(__file__).resolve().parent.parent).resolve()
    src = root / "src"
    headers = [p.relative_to(src).as_posix() for p in sources(root, "src") if p.suffix == ".h"]

    def from_src(name):
        """The one header of src/ that `name` can mean, as its path from src/."""
        if (src / name).is_file() or name in GENERATED:
            return name
        fits = [h for h in headers + sorted(GENERATED) if h.endswith("/" + name)]
        if len(fits) > 1:
            raise SystemExit(f'"{name}" fits {len(fits)} headers of src/: {", ".join(fits)}')
        return fits[0] if fits else None

    def qualified(path, name):
        here = path.parent
        if name.endswith(".moc"):
            return name
        if (here / name).is_file():
            target = (here / name).resolve()
            if src in target.parents:
                return target.relative_to(src).as_posix()
            return name  # a test's or a fuzz target's own header, beside it
        if src not in path.parents:
            if any((root / d / name).is_file() for d in TEST_INCLUDE_DIRS):
                return name
        found = from_src(name)
        if found is None:
            raise SystemExit(f'{path.relative_to(root)}: "{name}" is no header of ours')
        return found

    changed = []
    for folder in ("src", "tests", "fuzz", "bench"):
        for path in sources(root, folder):
            text = path.read_text()

            def rewrite(match):
                name = match.group(2)
                new = qualified(path, name)
                if new != name:
                    changed.append(f'{path.relative_to(root)}: "{name}" -> "{new}"')
                layer = path.relative_to(root).parts[1] if folder == "src" else None
                if layer in MAY_INCLUDE and "/" in new and new.split("/")[0] not in MAY_INCLUDE[layer]:
                    changed.append(f'{path.relative_to(root)}: "{new}" reaches up from src/{layer}/')
                return match.group(1) + new + match.group(3)

            new_text = INCLUDE.sub(rewrite, text)
            if new_text != text and not check:
                path.write_text(new_text)
    if changed:
        print("\n".join(changed))
        if check:
            print(f"{len(changed)} includes to mend: qualify-includes.py rewrites those by bare name; "
                  "an include up a layer wants a design change")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
