if [ "$1" -eq 0 ] && [ -d /run/systemd/system ]; then
  systemctl stop zentra-pass-server.service >/dev/null 2>&1 || :
fi
exit 0
