# Shared by fuzz.sh and fuzz-long.sh: the targets, their build and their seed corpora.
fuzz_out=fuzz-out
fuzz_targets=(time_parsers_fuzz config_fuzz check_output_fuzz exposition_fuzz kube_fuzz aws_fuzz
  http_request_fuzz)

fuzz_build() {
  cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORRIN_FUZZ=ON -DKORRIN_TESTS=OFF -DKORRIN_BENCH=OFF >/dev/null
  cmake --build build-fuzz -j "$(nproc)" --target "${fuzz_targets[@]}" >/dev/null
}

fuzz_max_len() {
  case "$1" in
    time_parsers_fuzz) echo 256 ;;
    kube_fuzz) echo 8192 ;; # a pod list of a few pods
    *) echo 4096 ;;
  esac
}

# Writes the target's seeds (once) and prints its corpus directory.
fuzz_seed() {
  local target=$1 dir="$fuzz_out/$1/corpus" i=0
  mkdir -p "$dir"
  case "$target" in
    time_parsers_fuzz)
      # One valid text per layout, picked by the first byte in name order.
      while IFS= read -r seed; do
        printf "\\x$(printf %02x "$i")%s" "$seed" >"$dir/seed-$i"
        i=$((i + 1))
      done <fuzz/seeds/time_layouts.txt
      ;;
    config_fuzz)
      cp examples/config.yaml "$dir/seed-example.yaml"
      cp fuzz/seeds/config-*.yaml "$dir/"
      ;;
    check_output_fuzz)
      cp fuzz/seeds/check-* "$dir/"
      ;;
    exposition_fuzz)
      printf 'hosts\x1eweb-up\x1fweb\x1f\xff\x1f\x00\x00\x00\x00\x00\x00\xf0\x3f' >"$dir/seed-1"
      ;;
    http_request_fuzz)
      printf 'GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n' >"$dir/seed-get"
      printf 'HEAD /-/reload HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab' >"$dir/seed-head"
      printf 'POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;a\r\nabc\r\n0\r\nT: 1\r\n\r\n' \
        >"$dir/seed-chunked"
      printf 'GET http://x/%%6detrics?a HTTP/1.0\r\nConnection: close\r\n\r\n' >"$dir/seed-absolute"
      ;;
    kube_fuzz | aws_fuzz)
      cp "fuzz/seeds/$target"/* "$dir/"
      ;;
  esac
  echo "$dir"
}
