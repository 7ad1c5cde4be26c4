#!/bin/bash
# The Slurm recipe run for real on a one-node cluster made here: munged, slurmctld and slurmd
# started from a scratch folder with their own key, ports and state (Debian's slurm-wlm and munge;
# nothing of /etc is used or changed), tests/integration/slurm-array.sh submitted as a 4-task array
# over a 200-job list, and every output compared with a run of the whole list in one process.
# Everything started is stopped, and the scratch folder removed. Not part of the default test run
# (needs root, slurm-wlm and munge).
#
#   tests/integration/slurm-one-node.sh [BUILD_DIR]     (default: build)
set -euo pipefail

here=$(dirname "$(realpath "$0")")
build=$(realpath "${1:-build}")
cli="$build/bin/picunite-cli"
[ -x "$cli" ] || { echo "no $cli: build picunite-cli first" >&2; exit 2; }
for tool in /usr/sbin/munged /usr/sbin/slurmctld /usr/sbin/slurmd sbatch; do
    command -v "$tool" >/dev/null || { echo "needs $tool (slurm-wlm, munge): scripts/install-deps --integration" >&2; exit 2; }
done
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 2; }

jobs=200
tasks=4
S=$(mktemp -d /tmp/picunite-slurm.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$S"
}
trap cleanup EXIT
cd "$S"
mkdir -p state spool run logs in

dd if=/dev/urandom of=munge.key bs=1024 count=1 status=none
chmod 400 munge.key
/usr/sbin/munged -F -f --socket="$S/munge.socket" --key-file="$S/munge.key" --pid-file="$S/munged.pid" \
    --log-file="$S/munged.log" --seed-file="$S/munged.seed" >>"$S/daemons.log" 2>&1 &
pids+=($!)
for try in $(seq 50); do [ -S "$S/munge.socket" ] && break; sleep 0.1; done

node=$(hostname -s)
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
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
NodeName=$node CPUs=4 RealMemory=4000 State=UNKNOWN
PartitionName=debug Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$S/slurm.conf"
/usr/sbin/slurmctld -D -i -f "$SLURM_CONF" >>"$S/daemons.log" 2>&1 &
pids+=($!)
/usr/sbin/slurmd -D -f "$SLURM_CONF" >>"$S/daemons.log" 2>&1 &
pids+=($!)
for try in $(seq 100); do sinfo -h -o %T 2>/dev/null | grep -q idle && break; sleep 0.2; done
sinfo -h -o %T | grep -q idle || { echo "the one-node cluster did not come up:" >&2; cat daemons.log >&2; exit 1; }

/usr/bin/python3 - "$jobs" <<'PY'
import sys
import numpy as np
from PIL import Image
jobs = int(sys.argv[1])
rng = np.random.default_rng(9)
for i in range(10):
    a = rng.integers(0, 256, (10 + i, 12 + i, 4), dtype=np.uint8)
    Image.fromarray(a, "RGBA").save(f"in/fg{i}.png")
    Image.fromarray(rng.integers(0, 256, (50 + i, 70 + i, 3), dtype=np.uint8), "RGB").save(f"in/bg{i}.bmp")
modes = ["and", "xor", "cover"]
with open("jobs.tsv", "w") as f:
    for j in range(jobs):
        f.write(f"in/fg{j % 10}.png\tin/bg{(j * 3) % 10}.bmp\tOUT/{j:04d}.png\t{modes[j % 3]}\t{j % 60 - 10},{j % 40 - 5}\n")
PY
sed 's|\tOUT/|\tsingle/|' jobs.tsv >single.tsv
sed 's|\tOUT/|\tslurm/|' jobs.tsv >slurm.tsv
"$cli" -q -f png --jobs-file single.tsv

PICUNITE_CLI="$cli" sbatch --wait --array=0-$((tasks - 1)) --cpus-per-task=1 --mem-per-cpu=100M \
    --output="$S/logs/%A_%a.out" "$here/slurm-array.sh" slurm.tsv -f png

fail=0
written=$(cat reports/*.jsonl | grep -c '"status":"written"' || true)
[ "$(ls reports | wc -l)" = "$tasks" ] || { echo "FAIL: $(ls reports | wc -l) reports for $tasks tasks" >&2; fail=1; }
[ "$written" = "$jobs" ] || { echo "FAIL: $written of $jobs jobs written by the array" >&2; fail=1; }
differ=0
for f in single/*.png; do cmp -s "$f" "slurm/${f#single/}" || differ=$((differ + 1)); done
[ "$differ" = 0 ] || { echo "FAIL: $differ outputs differ from the single run" >&2; fail=1; }
[ "$fail" = 0 ] && echo "PASS: $jobs jobs in a $tasks-task Slurm array, every output byte-identical to one process's"
exit "$fail"
