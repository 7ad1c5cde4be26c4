#!/bin/bash
# The Slurm recipe of docs/scaling.md: one array task per shard of a job list on a shared file
# system. Submit from the folder that holds the list:
#
#   mkdir -p logs reports && sbatch --array=0-15 tests/integration/slurm-array.sh jobs.tsv
#
# Each task runs its share with as many threads as Slurm gave it; --skip-existing lets a task that
# was requeued or resubmitted pick up where it stopped. The exit status of each task is
# picunite-cli's: 0 all written or skipped, 1 some job failed (see its report), 2 a bad list.
#SBATCH --job-name=picunite
#SBATCH --cpus-per-task=8
#SBATCH --mem-per-cpu=512M
#SBATCH --output=logs/%x-%A_%a.out
#SBATCH --requeue
set -euo pipefail

list="${1:?usage: sbatch --array=0-N slurm-array.sh JOBLIST [picunite-cli options]}"
shift
: "${SLURM_ARRAY_TASK_ID:?run this as a Slurm array job (sbatch --array=...)}"
: "${SLURM_ARRAY_TASK_COUNT:?run this as a Slurm array job (sbatch --array=...)}"
cli="${PICUNITE_CLI:-picunite-cli}"

# Slurm numbers array tasks from the --array range (0 here); shards count from 1.
shard="$((SLURM_ARRAY_TASK_ID + 1))/${SLURM_ARRAY_TASK_COUNT}"
mkdir -p reports
exec "$cli" --jobs-file "$list" --shard "$shard" -j "${SLURM_CPUS_PER_TASK:-1}" -q --skip-existing \
    --report "reports/${SLURM_ARRAY_JOB_ID:-0}_${SLURM_ARRAY_TASK_ID}.jsonl" "$@"
