#!/bin/bash
# The Slurm recipe of docs/scaling.md: one array task per share of a job list on a shared file
# system, installed by picunite-cli as /usr/share/picunite/slurm-array.sh. Submit from the folder
# that holds the list, with the CPUs and memory a task needs (docs/scaling.md sizes them):
#
#   mkdir -p logs reports
#   sbatch --array=0-15 --cpus-per-task=2 --mem=1G /usr/share/picunite/slurm-array.sh jobs.tsv
#
# It asks for no CPUs or memory of its own: each cluster's nodes differ, and a request that no node
# can meet would leave the array pending for ever (`sbatch --test-only` says so at once). Each task
# runs its share with one thread per CPU Slurm gave it (-j), and --skip-existing lets a task that
# was requeued or resubmitted pick up where it stopped. Options after the list go to picunite-cli.
# The exit status of each task is picunite-cli's: 0 all written or skipped, 1 some job failed (see
# its report), 2 a bad list.
#SBATCH --job-name=picunite
#SBATCH --output=logs/%x-%A_%a.out
#SBATCH --requeue
set -euo pipefail

list="${1:?usage: sbatch --array=0-N [--cpus-per-task=C --mem=M] slurm-array.sh JOBLIST [picunite-cli options]}"
shift
: "${SLURM_ARRAY_TASK_ID:?run this as a Slurm array job (sbatch --array=...)}"
: "${SLURM_ARRAY_TASK_COUNT:?run this as a Slurm array job (sbatch --array=...)}"
cli="${PICUNITE_CLI:-picunite-cli}"

# Slurm numbers array tasks from the --array range (0 here); shards count from 1.
shard="$((SLURM_ARRAY_TASK_ID + 1))/${SLURM_ARRAY_TASK_COUNT}"
mkdir -p reports
exec "$cli" --jobs-file "$list" --shard "$shard" -j "${SLURM_CPUS_PER_TASK:-1}" -q --skip-existing \
    --report "reports/${SLURM_ARRAY_JOB_ID:-0}_${SLURM_ARRAY_TASK_ID}.jsonl" "$@"
