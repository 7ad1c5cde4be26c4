#!/bin/bash
# The GNU parallel recipe of docs/scaling.md, run for real: two sshd on loopback addresses of this
# machine stand for two hosts, each with its own host key, reached with a client key made here.
# A 1,000-job list is split into shards run over both "hosts", and every output must be
# byte-identical to a run of the whole list on one machine. Everything started is stopped, and
# the scratch folder removed, whatever happens. Not part of the default test run (it needs root for
# sshd and takes about a minute).
#
#   tests/integration/parallel-over-ssh.sh [BUILD_DIR]     (default: build)
set -euo pipefail

build=$(realpath "${1:-build}")
cli="$build/bin/picunite-cli"
[ -x "$cli" ] || { echo "no $cli: build picunite-cli first" >&2; exit 2; }
for tool in parallel sshd ssh ssh-keygen rsync; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "needs $tool: scripts/install-deps --integration" >&2; exit 2; }
done
[ "$(id -u)" = 0 ] || { echo "needs root (sshd)" >&2; exit 2; }

jobs=1000
shards=8
hosts=(127.0.0.2 127.0.0.3)
ports=(22212 22213)
scratch=$(mktemp -d /tmp/picunite-parallel.XXXXXX)
pids=()
made_privsep=

cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    [ -n "$made_privsep" ] && rmdir /run/sshd 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

cd "$scratch"
mkdir -p keys in
ssh-keygen -q -t ed25519 -N '' -f keys/client
cp keys/client.pub keys/authorized_keys
chmod 600 keys/authorized_keys

# sshd wants its privilege separation folder.
if [ ! -d /run/sshd ]; then mkdir -p /run/sshd && made_privsep=1; fi

for i in 0 1; do
    ssh-keygen -q -t ed25519 -N '' -f "keys/host$i"
    cat >"sshd$i.conf" <<CONF
ListenAddress ${hosts[$i]}:${ports[$i]}
HostKey $scratch/keys/host$i
PidFile $scratch/sshd$i.pid
AuthorizedKeysFile $scratch/keys/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
LogLevel ERROR
CONF
    /usr/sbin/sshd -D -e -f "sshd$i.conf" 2>>"sshd$i.log" &
    pids+=($!)
    echo "${hosts[$i]} $(cat "keys/host$i.pub")" >>keys/known_hosts
done

cat >ssh.conf <<CONF
Host host1
    HostName ${hosts[0]}
    Port ${ports[0]}
Host host2
    HostName ${hosts[1]}
    Port ${ports[1]}
Host *
    User root
    IdentityFile $scratch/keys/client
    IdentitiesOnly yes
    UserKnownHostsFile $scratch/keys/known_hosts
    StrictHostKeyChecking yes
    BatchMode yes
    LogLevel ERROR
CONF
for h in host1 host2; do
    for try in $(seq 50); do ssh -F ssh.conf "$h" true 2>/dev/null && break; sleep 0.1; done
    ssh -F ssh.conf "$h" true
done

# Inputs: 20 foregrounds and 50 backgrounds of assorted sizes and kinds, 1,000 jobs over them
# with every mode and offsets on every side.
/usr/bin/python3 - <<'PY'
import numpy as np
from PIL import Image
rng = np.random.default_rng(7)
for i in range(20):
    a = rng.integers(0, 256, (8 + i, 11 + 2 * i, 4), dtype=np.uint8)
    a[..., 3] = np.where(rng.random(a.shape[:2]) < 0.3, rng.integers(0, 256, a.shape[:2]), 255)
    Image.fromarray(a, "RGBA").save(f"in/fg{i}.png")
for i in range(50):
    a = rng.integers(0, 256, (40 + i, 60 + i, 3), dtype=np.uint8)
    Image.fromarray(a, "RGB").save(f"in/bg{i}." + ("bmp" if i % 2 else "png"))
modes = ["and", "xor", "cover"]
with open("jobs.tsv", "w") as f:
    f.write("# foreground\tbackground\toutput\tmode\tX,Y\n")
    for j in range(1000):
        bg = f"in/bg{j % 50}." + ("bmp" if (j % 50) % 2 else "png")
        f.write(f"in/fg{j % 20}.png\t{bg}\tOUT/{j:04d}.bmp\t{modes[j % 3]}\t{(j * 7) % 90 - 20},{(j * 5) % 70 - 15}\n")
PY
sed 's|\tOUT/|\tsingle/|' jobs.tsv >single.tsv
sed 's|\tOUT/|\tspread/|' jobs.tsv >spread.tsv

"$cli" -q --jobs-file single.tsv --report single.jsonl

# The recipe: one shard per parallel job, four at a time on each host, over ssh; the folder is
# shared (it is the same machine), so nothing needs --transferfile or --return.
seq 1 "$shards" | parallel --ssh "ssh -F $scratch/ssh.conf" --sshlogin 4/host1,4/host2 --joblog joblog.tsv \
    "cd $scratch && $cli -q -j 2 --jobs-file spread.tsv --shard {}/$shards --report spread-{}.jsonl"

# The recipe without a shared folder: each job gets a fresh folder of its own on its host, the list
# and the inputs are sent there, and the outputs brought back.
sed 's|\tOUT/|\tcopied/|' jobs.tsv >copies.tsv
seq 1 "$shards" | parallel --ssh "ssh -F $scratch/ssh.conf" --sshlogin 4/host1,4/host2 --wd ... \
    --transferfile copies.tsv --transferfile in --return copied --cleanup \
    "$cli -q -j 2 --jobs-file copies.tsv --shard {}/$shards"

fail=0
copied=0
for f in single/*.bmp; do cmp -s "$f" "copied/${f#single/}" && copied=$((copied + 1)); done
[ "$copied" = "$jobs" ] || { echo "FAIL: $copied of $jobs outputs came back identical from the copies" >&2; fail=1; }
written=$(cat spread-*.jsonl | grep -c '"status":"written"' || true)
[ "$written" = "$jobs" ] || { echo "FAIL: $written of $jobs jobs written over the hosts" >&2; fail=1; }
for h in host1 host2; do
    n=$(awk -F'\t' -v h="$h" 'NR > 1 && $2 == h && $7 == 0' joblog.tsv | wc -l)
    [ "$n" -gt 0 ] || { echo "FAIL: no shard ran on $h" >&2; fail=1; }
    echo "shards run on $h: $n"
done
differ=0
for f in single/*.bmp; do
    cmp -s "$f" "spread/${f#single/}" || differ=$((differ + 1))
done
[ "$(ls single | wc -l)" = "$jobs" ] || { echo "FAIL: the single run wrote $(ls single | wc -l) outputs" >&2; fail=1; }
[ "$differ" = 0 ] || { echo "FAIL: $differ outputs differ from the single-machine run" >&2; fail=1; }
[ "$fail" = 0 ] && echo "PASS: $jobs jobs in $shards shards over 2 hosts, shared or copied, every output byte-identical to one machine's"
exit "$fail"
