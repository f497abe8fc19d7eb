if [ ! -d /var/lib/zentra-pass-server ]; then
  mkdir -p /var/lib/zentra-pass-server
  chown zentra-pass-server:zentra-pass-server /var/lib/zentra-pass-server
  chmod 0700 /var/lib/zentra-pass-server
fi
if [ -d /run/systemd/system ]; then
  systemctl daemon-reload >/dev/null 2>&1 || :
  [ "$1" -gt 1 ] && systemctl try-restart zentra-pass-server.service >/dev/null 2>&1 || :
fi
exit 0
