#!/usr/bin/env bash
# Bench part instances: uplinks stored per second with 1, 2 and 3 Quellmere
# instances against one private MariaDB server and against a private 3-node
# Galera cluster (tools/galera-cluster.sh, instance k on node k first), and the
# share of batches stored again after losing to another transaction. Two loads:
#   own     every instance hears devices of its own (no two instances write
#           the same rows: the scaling);
#   shared  every instance hears the same devices send the same frames at the
#           same time (gateways of an area reaching every instance: the
#           conflicts).
# Each instance gets UPLINKS uplinks from one simulator (quellmere-gwsim,
# closed loop, 2 gateways, PUSH_DATA of 20 entries), which sends faster than a
# writer stores: the journal holds the rest, and the figure is the writers'.
# Stored/s = uplinks the instances stored (their "Stopped:" lines) / seconds
# from the simulators' start until the table holds every expected counter.
# Runs in a network namespace of its own (unshare -n) and stops every server
# and program it started however it ends. Figures from one run.
#
#   bash bench/instances.sh BUILD_DIR [UPLINKS]   (as root; UPLINKS 20000 by default)
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: bash bench/instances.sh BUILD_DIR [UPLINKS]" >&2; exit 2; }
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "$1" && pwd)
uplinks=${2:-20000}
[ -x "$build/quellmere" ] && [ -x "$build/tools/quellmere-gwsim" ] || {
  echo "instances: build quellmere and quellmere-gwsim in $build first" >&2; exit 1; }

if [ -z "${QUELLMERE_BENCH_NETNS:-}" ]; then
  exec unshare -n env QUELLMERE_BENCH_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d /tmp/qm-inst.XXXXXX)
dbdir=$work/db
gdir=$work/g
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  bash "$root/tools/mariadb-private.sh" stop "$dbdir" >/dev/null 2>&1 || true
  bash "$root/tools/galera-cluster.sh" stop "$gdir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

port=13061
gport=13400
bash "$root/tools/mariadb-private.sh" start "$dbdir" "$port" >/dev/null
bash "$root/tools/mariadb-private.sh" sql "$dbdir" -e \
  "CREATE USER b@'127.0.0.%' IDENTIFIED BY 'pw'; GRANT ALL ON *.* TO b@'127.0.0.%';"
t0=$SECONDS
bash "$root/tools/galera-cluster.sh" start "$gdir" "$gport" >/dev/null
echo "cluster started in $((SECONDS - t0)) s"
bash "$root/tools/galera-cluster.sh" sql "$gdir" 1 -e \
  "CREATE USER b@'127.0.0.%' IDENTIFIED BY 'pw'; GRANT ALL ON *.* TO b@'127.0.0.%';"

sql() {  # sql TARGET STATEMENT: one value
  if [ "$1" = server ]; then
    mariadb --no-defaults -h127.0.0.1 -P"$port" -ub -ppw -N -B -e "$2"
  else
    mariadb --no-defaults -h127.0.0.1 -P"$gport" -ub -ppw -N -B -e "$2"
  fi
}

rows="| database | load | instances | uplinks stored | seconds | stored/s | batches | stored again | share | sum of packet_counter (frames) |"$'\n'
rows+="| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"$'\n'

run() {  # run TARGET LOAD N
  local target=$1 load=$2 n=$3 db k hosts p expected t1 got elapsed
  db="b_${target}_${load}_$n"
  sql "$target" "DROP DATABASE IF EXISTS $db; CREATE DATABASE $db"
  sleep 1   # a cluster's other nodes apply the CREATE DATABASE a moment later
  local ipids=() gpids=() left=1
  for ((k = 1; k <= n; k++)); do
    mkdir -p "$work/$db/i$k"
    if [ "$target" = server ]; then hosts=127.0.0.1; p=$port
    else
      case $k in 1) hosts=127.0.0.1,127.0.0.2,127.0.0.3 ;; 2) hosts=127.0.0.2,127.0.0.3,127.0.0.1 ;;
                 *) hosts=127.0.0.3,127.0.0.1,127.0.0.2 ;; esac
      p=$gport
    fi
    printf '[Database]\nhost=%s\nport=%s\nuser=b\npassword=pw\ndbname=%s\nstore_payload=yes\n[Application]\nloglevel=2\n[Gateway]\nlisten=127.0.0.1:%s\n[HTTP]\nlisten=127.0.0.1:%s\n' \
      "$hosts" "$p" "$db" "$((17000 + k))" "$((19000 + k))" > "$work/$db/i$k/config.ini"
    (cd "$work/$db/i$k" && exec "$build/quellmere" > out.log 2>&1) &
    ipids+=("$!"); pids+=("$!")
  done
  for ((k = 1; k <= n; k++)); do
    for _ in $(seq 300); do grep -q "Waiting for packets" "$work/$db/i$k/out.log" && break; sleep 0.1; done
  done
  t1=$(date +%s.%N)
  for ((k = 1; k <= n; k++)); do
    local devoff seed
    if [ "$load" = own ]; then devoff=$((1000 * k)); seed=$k; else devoff=0; seed=7; fi
    "$build/tools/quellmere-gwsim" --port "$((17000 + k))" --gateways 2 --gateway-offset "$((10 * k))" \
      --devices 200 --device-offset "$devoff" --count "$uplinks" --bundle 20 --seed "$seed" \
      > "$work/$db/gwsim$k.log" 2>&1 &
    gpids+=("$!")
  done
  for p in "${gpids[@]}"; do wait "$p" || true; done
  # Done when every instance's journal holds nothing unstored.
  local left
  for _ in $(seq 3000); do
    left=0
    for ((k = 1; k <= n; k++)); do
      got=$(curl -s "http://127.0.0.1:$((19000 + k))/metrics" | sed -n 's/^quellmere_journal_backlog_uplinks \([0-9]*\).*/\1/p')
      left=$((left + ${got:-1}))
    done
    [ "$left" -eq 0 ] && break
    sleep 0.2
  done
  elapsed=$(echo "$(date +%s.%N) - $t1" | bc)
  for p in "${ipids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${ipids[@]}"; do wait "$p" 2>/dev/null || true; done
  local stored=0 batches=0 again=0 line
  for ((k = 1; k <= n; k++)); do
    line=$(grep -h '^Stopped:' "$work/$db/i$k/out.log" || echo "Stopped: 0")
    stored=$((stored + $(echo "$line" | sed -E 's/Stopped: ([0-9]+).*/\1/')))
    line=$(grep -h '^Batches:' "$work/$db/i$k/out.log" || echo "Batches: 0 stored, 0 stored")
    batches=$((batches + $(echo "$line" | sed -E 's/Batches: ([0-9]+) stored, ([0-9]+) .*/\1/')))
    again=$((again + $(echo "$line" | sed -E 's/Batches: ([0-9]+) stored, ([0-9]+) .*/\2/')))
  done
  local share rate
  share=$(echo "scale=1; 100 * $again / ($batches + $again + 0.000001)" | bc)
  rate=$(echo "scale=0; $stored / $elapsed" | bc)
  if [ "$load" = own ]; then expected=$((uplinks * n)); else expected=$uplinks; fi
  got=$(sql "$target" "SELECT SUM(packet_counter) FROM $db.devicelog")
  [ "$left" -eq 0 ] || echo "instances: $db: $left uplinks still unstored at the end" >&2
  rows+="| $target | $load | $n | $stored | $(printf '%.1f' "$elapsed") | $rate | $batches | $again | $share % | $got ($expected) |"$'\n'
  echo "$target $load $n: $stored uplinks in $(printf '%.1f' "$elapsed") s = $rate/s, $batches batches, $again stored again ($share %)"
}

for target in server cluster; do
  for load in own shared; do
    for n in 1 2 3; do
      [ "$load" = shared ] && [ "$n" = 1 ] && continue
      run "$target" "$load" "$n"
    done
  done
done
echo
printf '%s' "$rows"
