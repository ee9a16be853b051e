#!/bin/sh
# decode_qr.sh <bmp_to_png.py> <picture.bmp>
# The QR code in the picture, read by zbarimg (zbar-tools), must give back exactly the
# text in <picture.bmp>.txt, which the test that drew it wrote beside it.
set -eu
png=$(mktemp /tmp/kivrdp-qr.XXXXXX)
trap 'rm -f "$png"' EXIT
python3 "$1" "$2" "$png" >/dev/null
want=$(cat "$2.txt")
got=$(zbarimg --raw -q "$png" || true)
if [ "$got" != "$want" ]; then
    echo "decoded:  $got"
    echo "expected: $want"
    exit 1
fi
echo "decoded: $got"
