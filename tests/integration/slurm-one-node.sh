#!/bin/bash
# The Slurm recipe of docs/scaling.md run for real, as a user meets it: the commands of its first
# block, taken from the page itself so that the two cannot drift, run verbatim from a job folder
# against a one-node cluster made here, with the installed packages' picunite-cli and
# /usr/share/picunite/slurm-array.sh. munged, slurmctld and slurmd (Debian's munge, slurmctld,
# slurmd and slurm-client) start from a scratch folder with their own key, ports and state, the node
# declared with this machine's CPUs and memory as slurmd itself reads them (`slurmd -C`); nothing
# of /etc is used or changed. Every task must complete, and every output must be byte-identical to
# a run of the whole list in one process; the page's second block, a request no node can meet,
# must be refused by `sbatch --test-only` with the error it shows. Everything started is stopped
# and the scratch folder removed, whatever happens.
#
#   scripts/check-deb build-ci tests/integration/slurm-one-node.sh   (as ./run.sh test-slurm does)
set -euo pipefail

here=$(dirname "$(realpath "$0")")
doc="$here/../../docs/scaling.md"
for tool in /usr/sbin/munged /usr/sbin/slurmctld /usr/sbin/slurmd /usr/bin/sbatch /usr/bin/squeue; do
    [ -x "$tool" ] || { echo "needs $tool: scripts/install-deps --slurm" >&2; exit 2; }
done
for file in /usr/bin/picunite-cli /usr/share/picunite/slurm-array.sh; do
    [ -x "$file" ] || { echo "needs the installed picunite-cli package ($file): run it under scripts/check-deb" >&2; exit 2; }
done
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 2; }
# The script leaves CPUs and memory to the submission: a fixed request is what strands an array
# on a cluster whose nodes are smaller.
if grep -E '^#SBATCH +--(cpus|mem|ntasks|nodes|mincpus)' /usr/share/picunite/slurm-array.sh; then
    echo "FAIL: the installed script asks for resources of its own" >&2; exit 1
fi

# The fenced blocks of the page's Slurm section, in order, each into its own file.
S=$(mktemp -d /tmp/picunite-slurm.XXXXXX)
awk -v out="$S/block" '
    /^## / { inside = ($0 == "## Slurm job arrays") }
    inside && /^```/ { if (open) { open = 0; close(file) } else { open = 1; file = out (++n) }; next }
    inside && open { print > file }' "$doc"
[ -s "$S/block1" ] && [ -s "$S/block2" ] || { echo "no recipe and refusal blocks in the Slurm section of $doc" >&2; exit 2; }

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$S"
}
trap cleanup EXIT
cd "$S"
mkdir -p state spool run/in reference

dd if=/dev/urandom of=munge.key bs=1024 count=1 status=none
chmod 400 munge.key
/usr/sbin/munged -F -f --socket="$S/munge.socket" --key-file="$S/munge.key" --pid-file="$S/munged.pid" \
    --log-file="$S/munged.log" --seed-file="$S/munged.seed" >>"$S/daemons.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$S/munge.socket" ] && break; sleep 0.1; done

# The node as slurmd sees it: NodeName=HOST CPUs=... RealMemory=...
node_line=$(/usr/sbin/slurmd -C | head -n 1)
node=$(sed 's/^NodeName=\([^ ]*\).*/\1/' <<<"$node_line")
cpus=$(sed 's/.* CPUs=\([0-9]*\).*/\1/' <<<"$node_line")
echo "the node: $node_line"
cat >slurm.conf <<CONF
ClusterName=picunite
SlurmctldHost=$node
SlurmUser=root
SlurmdUser=root
SlurmctldPort=26817
SlurmdPort=26818
AuthType=auth/munge
AuthInfo=socket=$S/munge.socket
CredType=cred/munge
StateSaveLocation=$S/state
SlurmdSpoolDir=$S/spool
SlurmctldPidFile=$S/slurmctld.pid
SlurmdPidFile=$S/slurmd.pid
SlurmctldLogFile=$S/slurmctld.log
SlurmdLogFile=$S/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
# CPUs and memory are both what a job is given and scheduled by, as on a real cluster.
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
MpiDefault=none
ReturnToService=2
MinJobAge=600
$node_line State=UNKNOWN
PartitionName=debug Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$S/slurm.conf"
/usr/sbin/slurmctld -D -i -f "$SLURM_CONF" >>"$S/daemons.log" 2>&1 &
pids+=($!)
/usr/sbin/slurmd -D -f "$SLURM_CONF" >>"$S/daemons.log" 2>&1 &
pids+=($!)
for _ in $(seq 150); do sinfo -h -o %T 2>/dev/null | grep -q idle && break; sleep 0.2; done
sinfo -h -o %T | grep -q idle || { echo "the one-node cluster did not come up:" >&2; cat daemons.log slurmctld.log slurmd.log >&2; exit 1; }

# The job folder: 10 foregrounds, 10 backgrounds and a 200-job list over them, outputs in out/.
cd run
/usr/bin/python3 - <<'PY'
import numpy as np
from PIL import Image
rng = np.random.default_rng(9)
for i in range(10):
    a = rng.integers(0, 256, (10 + i, 12 + i, 4), dtype=np.uint8)
    Image.fromarray(a, "RGBA").save(f"in/fg{i}.png")
    Image.fromarray(rng.integers(0, 256, (50 + i, 70 + i, 3), dtype=np.uint8), "RGB").save(f"in/bg{i}.bmp")
modes = ["and", "xor", "cover"]
with open("jobs.tsv", "w") as f:
    for j in range(200):
        f.write(f"in/fg{j % 10}.png\tin/bg{(j * 3) % 10}.bmp\tout/{j:04d}.png\t{modes[j % 3]}\t{j % 60 - 10},{j % 40 - 5}\n")
PY
jobs=$(wc -l <jobs.tsv)
sed 's|\tout/|\t../reference/|' jobs.tsv >../reference.tsv
picunite-cli -q --jobs-file ../reference.tsv

echo "the recipe, verbatim from docs/scaling.md:"
sed 's/^/    /' "$S/block1"
bash -euo pipefail "$S/block1" >"$S/recipe.out" 2>&1 || { cat "$S/recipe.out" >&2; echo "FAIL: the recipe failed" >&2; exit 1; }
cat "$S/recipe.out"
job=$(sed -n 's/^Submitted batch job \([0-9]*\)$/\1/p' "$S/recipe.out")
[ -n "$job" ] || { echo "FAIL: the recipe submitted no job" >&2; exit 1; }
for _ in $(seq 1500); do [ -z "$(squeue -h -j "$job" 2>/dev/null)" ] && break; sleep 0.2; done
[ -z "$(squeue -h -j "$job")" ] || { squeue -j "$job" >&2; echo "FAIL: the array did not end within 5 minutes" >&2; exit 1; }

fail=0
states=$(scontrol -o show job "$job" | sed -n 's/.* JobState=\([A-Z_]*\) .* ExitCode=\([0-9:]*\) .*/\1 \2/p' | sort | uniq -c)
tasks=$(scontrol -o show job "$job" | wc -l)
echo "array $job: $tasks tasks, $(echo $states)"
[ "$(awk '{ n += $1 } $2 == "COMPLETED" && $3 == "0:0" { ok += $1 } END { print (ok == n && n > 0) }' <<<"$states")" = 1 ] \
    || { echo "FAIL: not every task completed with exit 0" >&2; cat logs/* >&2 || true; fail=1; }
[ "$(ls reports | wc -l)" = "$tasks" ] || { echo "FAIL: $(ls reports | wc -l) reports for $tasks tasks" >&2; fail=1; }
[ "$(ls logs | wc -l)" = "$tasks" ] || { echo "FAIL: $(ls logs | wc -l) logs for $tasks tasks" >&2; fail=1; }
written=$(cat reports/*.jsonl | grep -c '"status":"written"' || true)
[ "$written" = "$jobs" ] || { echo "FAIL: $written of $jobs jobs written by the array" >&2; fail=1; }
differ=0
for f in ../reference/*.png; do cmp -s "$f" "out/${f#../reference/}" || differ=$((differ + 1)); done
[ "$differ" = 0 ] || { echo "FAIL: $differ outputs differ from the one-process run" >&2; fail=1; }

# The refusal: its first line is the command (after "$ "), the rest what sbatch says.
if [ "$cpus" -lt 64 ]; then
    command=$(head -n 1 "$S/block2" | sed 's/^\$ //')
    expected=$(tail -n +2 "$S/block2")
    if got=$(bash -c "$command" 2>&1); then
        echo "FAIL: sbatch --test-only accepted what no node can meet: $got" >&2; fail=1
    elif [ "$got" != "$expected" ]; then
        echo "FAIL: sbatch --test-only refused with another message: $got" >&2; fail=1
    else
        echo "refused as the page shows: $got"
    fi
fi
[ "$fail" = 0 ] && echo "PASS: the page's recipe ran verbatim: $jobs jobs in a $tasks-task Slurm array, every output byte-identical to one process's"
exit "$fail"
