#!/bin/bash
# A batch of examples/many_tests.pl as a Slurm job array, one slice a task,
# each written to results/slice-I.txt; submit it from the built checkout:
#
#   mkdir -p results
#   sbatch --array=1-56 examples/many_tests.sbatch 56 --batch 10000
#   perl -Mblib examples/many_tests.pl --mode merge results/slice-*.txt > results.txt
#
# The first argument is the number of slices, N; the others go to
# many_tests.pl. N is given, not taken from SLURM_ARRAY_TASK_COUNT, which
# counts the tasks of one submission: resubmitting the slices that the merge
# reports with the same N and options runs just those again,
#
#   sbatch --array=3,17 examples/many_tests.sbatch 56 --batch 10000
#
#SBATCH --job-name=many_tests
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --time=01:00:00
#SBATCH --output=results/slice-%a.log
set -euo pipefail

slices=${1:?usage: sbatch --array=1-N examples/many_tests.sbatch N [many_tests.pl options]}
shift
slice=${SLURM_ARRAY_TASK_ID:?not a task of a Slurm job array (sbatch --array=1-N)}

cd "${SLURM_SUBMIT_DIR:-.}"
exec perl -Mblib examples/many_tests.pl --mode serial "$@" \
    --slice "$slice/$slices" --output "results/slice-$slice.txt"
