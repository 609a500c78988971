# Shared by the scripts that boot Debian's OVMF under QEMU
# (integration/run_ovmf.sh, integration/s3_roundtrip.sh, scripts/ovmf-figures.sh,
# scripts/soak-ovmf.sh): the machines, the images of a build, fvtool and the
# firmware images it makes, and the command lines of the scripts. Sourced,
# never run; a function that fails the script exits it. The script sets what
# a function reads of its own: image_dir, fvtool, run_name, positional, usage.
# shellcheck shell=bash disable=SC2154

readonly OVMF_DIR=/usr/share/OVMF
# The FFS file names of the driver and of the QEMU board driver.
readonly DRIVER_FILE_GUID=82A58204-81CC-41F7-82FD-E86E097D1F43
readonly BOARD_DRIVER_FILE_GUID=6B0E3C71-2A44-4F19-8D5B-C1073E9A42D8
QEMU_COMMON_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly QEMU_COMMON_ROOT

# ---- machines: code image, variable store template and QEMU options.
machine_code() {
  case $1 in
    plain) echo "$OVMF_DIR/OVMF_CODE_4M.fd" ;;
    smm) echo "$OVMF_DIR/OVMF_CODE_4M.secboot.fd" ;;
    secureboot) echo "$OVMF_DIR/OVMF_CODE_4M.snakeoil.fd" ;;
  esac
}
machine_vars() {
  case $1 in
    plain | smm) echo "$OVMF_DIR/OVMF_VARS_4M.fd" ;;
    secureboot) echo "$OVMF_DIR/OVMF_VARS_4M.snakeoil.fd" ;;
  esac
}
machine_options() {
  case $1 in
    plain) echo "-machine q35" ;;
    # The SMM builds refuse to start unless the variable store's flash is
    # reachable only from SMM.
    smm | secureboot) echo "-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on" ;;
  esac
}

# ---- the images of a build and the firmware images made of them.

# The path of image $1 in $image_dir or its efi/ and integration/
# subdirectories (the layout of an efi build); fails the script, as
# "$run_name failed", when it is in none.
find_image() {
  local name=$1 d
  for d in "$image_dir" "$image_dir/efi" "$image_dir/integration"; do
    if [[ -f $d/$name ]]; then
      echo "$d/$name"
      return
    fi
  done
  echo "$run_name failed: $name not found under $image_dir" >&2
  exit 1
}

# The absolute path of fvtool: ULD_FVTOOL, the host build's around
# $image_dir, or the repository's build/host one; nothing when none runs.
find_fvtool() {
  local candidate
  for candidate in "${ULD_FVTOOL:-}" "$image_dir/../tools/fvtool/fvtool" \
    "$QEMU_COMMON_ROOT/build/host/tools/fvtool/fvtool"; do
    if [[ -n $candidate && -x $candidate ]]; then
      echo "$(cd "$(dirname "$candidate")" && pwd)/$(basename "$candidate")"
      return
    fi
  done
}

# Code image $1 with driver $3 under depex file $4 in its DXE volume, into
# $2 ($fvtool's status).
fv_insert_driver() {
  "$fvtool" insert --in "$1" --out "$2" \
    --driver "$3" --guid "$DRIVER_FILE_GUID" --name UpdateLaunchDxe --depex "$4"
}
# Code image $1 with board driver $3 right before driver $4 (depex file $5)
# in its DXE volume, into $2 ($fvtool's status).
fv_insert_board() {
  "$fvtool" insert --in "$1" --out "$2" \
    --driver "$3" --guid "$BOARD_DRIVER_FILE_GUID" --name UldBoardDxe --before "$DRIVER_FILE_GUID" \
    --driver "$4" --guid "$DRIVER_FILE_GUID" --name UpdateLaunchDxe --depex "$5"
}

# ---- command lines of run_ovmf.sh and s3_roundtrip.sh: options, then
# <dir-with-efi-images> [work-dir]; each script has its own usage.

# Succeeds when $2 is one of the choices after it; otherwise fails the
# script (status 2) naming them: "unknown $1 '$2' (a, b or c)".
pick_one() {
  local kind=$1 value=$2 choice
  shift 2
  for choice in "$@"; do
    [[ $value != "$choice" ]] || return 0
  done
  local list=$1 i
  for ((i = 2; i < $#; i++)); do list+=", ${!i}"; done
  (($# < 2)) || list+=" or ${!#}"
  echo "$0: unknown $kind '$value' ($list)" >&2
  exit 2
}

# A word that is none of the script's own options: help, an unknown option,
# or a positional argument (appended to positional).
other_word() {
  case $1 in
    -h | --help) usage ;;
    -*)
      echo "$0: unknown option '$1'" >&2
      usage
      ;;
    *) positional+=("$1") ;;
  esac
}

# The positional arguments: image_dir (absolute) and work (by default $1
# under image_dir).
take_positional() {
  [[ ${#positional[@]} -ge 1 && ${#positional[@]} -le 2 ]] || usage
  if [[ ! -d ${positional[0]} ]]; then
    echo "$0: ${positional[0]}: directory not found" >&2
    exit 2
  fi
  image_dir=$(cd "${positional[0]}" && pwd)
  # shellcheck disable=SC2034 # the script's
  work=${positional[1]:-$image_dir/$1}
}

# ---- command lines of the scripts that boot run_ovmf.sh again and again:
#   $1 N            a positive number, into the variable named $2
#   --machine NAME  into machines (may be repeated)
#   --image NAME    into images, where $3 is 1 (may be repeated)
#   -h, --help      the script's header comment
#   another word    the efi-build-dir, into image_dir
# The script's arguments follow $3.
parse_repeat_options() {
  local count_option=$1 count_var=$2 take_images=$3
  shift 3
  machines=()
  images=()
  image_dir=
  while [[ $# -gt 0 ]]; do
    case $1 in
      "$count_option")
        [[ $# -ge 2 && $2 =~ ^[1-9][0-9]*$ ]] || {
          echo "$0: $1 needs a positive number" >&2
          exit 2
        }
        printf -v "$count_var" '%s' "$2"
        shift 2
        ;;
      --machine | --image)
        if [[ $1 == --image && $take_images -ne 1 ]]; then
          echo "$0: unknown option '$1'" >&2
          exit 2
        fi
        [[ $# -ge 2 ]] || {
          echo "$0: $1 needs a name" >&2
          exit 2
        }
        if [[ $1 == --machine ]]; then machines+=("$2"); else images+=("$2"); fi
        shift 2
        ;;
      -h | --help)
        # The header comment: line 2 up to the first line that is none.
        awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
        exit 0
        ;;
      -*)
        echo "$0: unknown option '$1'" >&2
        exit 2
        ;;
      *)
        image_dir=$1
        shift
        ;;
    esac
  done
}

# No efi-build-dir given: the host preset's, built first (from the
# repository root, where these scripts run).
default_image_dir() {
  [[ -z $image_dir ]] || return 0
  image_dir=build/host/efi-build
  echo "building the images (host preset)"
  if ! cmake --preset host >/dev/null || ! cmake --build --preset host -j 4 >/dev/null; then
    echo "build failed" >&2
    exit 1
  fi
}
