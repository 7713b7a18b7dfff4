// Stands in for the front end until it is built: shows that the page reaches the shell.
const status = document.getElementById("status");
const bridge = window.vosketraBridge;
if (!bridge) {
  status.textContent = "桌面桥接不可用";
} else {
  bridge
    .invoke("plugin:app|version", {})
    .then((version) => {
      status.textContent = `客户端版本 ${version}`;
      status.dataset.version = version;
    })
    .catch((error) => {
      status.textContent = String(error);
    });
}
