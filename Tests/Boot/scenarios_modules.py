"""Modules: built-in initialisation order, boot modules bound against the
export table, modules from memory and files, refused images."""
import os
import re

import checks
from boottest import Scenario

W = r"w \[Module  \] 0 - "
L = r"l \[Module  \] 0 - "
N = r"n \[Module  \] 0 - "
MEMPATH = r"\$[0-9A-F]{8}:[0-9A-F]{8}"


def starting(name, version):
    return L + rf"Starting \S+ '{name}' v{re.escape(version)}\x1b"


def after(marker, *patterns):
    """A check: every pattern appears (in any order) after marker."""
    def check(result, scenario):
        text = result.serial
        at = text.find(marker)
        if at < 0:
            raise checks.CheckFailed(f"marker {marker!r} not seen")
        missing = [p for p in patterns if not re.search(p, text[at:])]
        if missing:
            raise checks.CheckFailed(f"missing after {marker!r}: {missing}")
    check.__name__ = f"after_{marker.split()[-1]}"
    return check


class ModuleScenario(Scenario):
    """A test-image run whose boot modules are test modules of the build
    (BUILD/modules/NAME.kmod), read when the scenario runs."""

    def __init__(self, name, suite, fixtures, **kw):
        self.fixtures = list(fixtures)  # (module name, argument text)
        kw["expect"] = list(kw.get("expect", [])) + [r"ktest: \d+ passed, 0 failed"]
        super().__init__(name, image="test", append=f"ktest={suite}", until=None, exit="pass", **kw)

    @property
    def modules(self):
        build = os.path.dirname(self.image_path)
        mods = []
        for mod, args in self.fixtures:
            fname = f"{mod}.kmod"
            with open(os.path.join(build, "modules", fname), "rb") as f:
                mods.append((fname, f.read(), f"{fname} {args}".strip()))
        return mods

    @modules.setter
    def modules(self, value):
        pass


SCENARIOS = [
    Scenario("modules-builtin", image="test", append="ktest=modules_builtin", until=None, exit="pass",
             expect=[r"w \[Modules \] 0 - Unknown builtin kernel module 'KTNope'",
                     starting("KTDepA", "1.0"), starting("KTDepB", "1.0"),
                     r"ktest: builtin pass",
                     starting("KTDepC", "1.0"),
                     starting("KTBNotNeeded", "1.0"), starting("KTNeedsNN", "1.0"),
                     r"ktest: \d+ passed, 0 failed"],
             checks=[after("ktest: builtin pass",
                           W + r"KTBNotNeeded has already attempted to load and encountered errors",
                           W + r"Circular dependency detected \(KTCirc1 and KTCirc2\)",
                           W + r"Circular dependency detected \(KTCirc2 and KTCirc1\)",
                           starting("KTAfterCirc", "1.0"),
                           W + r"Dependency 'KTNoSuchModule' for module 'KTMissingDep' failed",
                           starting("KTMisc", "1.0") + r".*\n.*" + W + r"Unable to load, reason: Miscelanious",
                           W + r"Unable to load, reason: Error in malloc/realloc/calloc, probably not good",
                           W + r"Unable to load reason - Unknown code 7",
                           W + r"KTMisc has already attempted to load and encountered errors",
                           starting("KTBArgs", "1.50"),
                           W + r"Circular dependency detected \(KTRecurse and KTRecurse\)",
                           starting("KTEnsureInInit", "1.0") + r".*\n.*" + starting("KTLazy", "1.0"),
                           W + r"Module \S+ \(KTArch\) is for another architecture \(2\)",
                           starting("KTDirect", "2.3"),
                           W + r"Module \S+ is no a valid Kovra2 module \(0x12345678 != 0x02444D4B\)",
                           W + r"Module `KTBogus' requires `KTNoSuchModule', which is not loaded\n")],
             reject=[r"Starting \S+ 'KTCirc", r"Starting \S+ 'KTMissingDep'", r"Starting \S+ 'KTArch'",
                     r"Unable to load reason - Unknown code 2\b"]),
    ModuleScenario("modules-boot", "modules_boot",
                   [("KTBase", ""), ("KTDep", ""), ("KTArgs", "x,,y"), ("KTNotNeeded", "")],
                   expect=[r"\[Arch    \] 0 - Loading \(\S+\[\S+\]\+\S+\) '\S*KTBase\.kmod'",
                           r"n \[ELF     \] 0 - Lookup of 'KTBase_NotInKernel' failed",
                           starting("KTBase", "1.2"),
                           r"\[KTBase  \] 0 - init 1: strlen 5, weak 0, value 42",
                           starting("KTDep", "0.1"), r"\[KTDep   \] 0 - KTBase says 42",
                           starting("KTArgs", "3.0"),
                           r"\[KTArgs  \] 0 - arg 0 '\S*KTArgs\.kmod x'", r"\[KTArgs  \] 0 - arg 1 'y'",
                           starting("KTNotNeeded", "0.1"), r"w \[Arch    \] 0 - Unable to load module",
                           r"\[Arch    \] 0 - Boot modules loaded"],
                   reject=[r"Lookup of '(?!KTBase_NotInKernel|KTBase_WeakHelper)", r"Relocation of module", r"\[KTNotNeed"]),
    ModuleScenario("modules-files", "modules_files",
                   [("KTBase", ""), ("KTDep", ""), ("KTText", ""), ("KTNoInfo", ""), ("KTUndef", ""),
                    ("KTNeeded", ""), ("KTGnuHash", "")],
                   expect=[r"ktest: dep first",
                           W + r"Module `KTText' requires `KTBase', which is not loaded\n",
                           W + rf"Dependencies not met for '{MEMPATH}'",
                           r"n \[ELF     \] 0 - Lookup of 'KTBase_GetValue' failed",
                           W + rf"Relocation of module {MEMPATH} failed",
                           starting("KTBase", "1.2"), starting("KTDep", "0.1"),
                           r"ktest: base again",
                           N + r"Module 'KTBase' is already loaded", N + r"Module 'KTBase' is already loaded",
                           r"w \[ELF     \] 0 - Program header \d+ of \d+ cannot be read",
                           W + rf"Module_LoadFile - Unable to load '{MEMPATH}'",
                           r"w \[ELF     \] 0 - Program header \d+ of \d+ cannot be read",
                           r"ktest: refused",
                           r"ktest: foreign",
                           r"ktest: file twice", starting("KTText", "0.1"), r"\[KTText  \] 0 - init: 17",
                           N + r"Module 'KTText' is already loaded",
                           r"w \[Binary  \] 0 - Executable '/KTText\.kmod' cannot be loaded, no space"],
                   checks=[after("ktest: refused",
                                 r"n \[ELF     \] 0 - Lookup of 'KTUndef_MissingOne' failed",
                                 r"n \[ELF     \] 0 - Lookup of 'giKTUndef_MissingTwo' failed",
                                 r"n \[ELF     \] 0 - Lookup of 'KTUndef_MissingWeak' failed",
                                 r"d \[ELF     \] 0 - Module requested lib 'KTBase\.kmod'",
                                 r"w \[ELF     \] 0 - Image \S+ has no symbol hash table, not relocated",
                                 W + rf"Relocation of module {MEMPATH} failed",
                                 W + rf"Module '{MEMPATH}' does not have a Module Info struct",
                                 W + r"Module_LoadFile - Unable to load '/no/such/module\.kmod'")],
                   reject=[r"Starting \S+ 'KTUndef'", r"\[KTText  \] 0 - init: (?!17)",
                           r"init 2:"]),
]
