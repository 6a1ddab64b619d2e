// Stands in for the web UI until it is built: shows whether the native bridge is there.
const status = document.getElementById('bridge-status');
const bridge = window.__QM__;
status.textContent = bridge ? 'Đã kết nối với ứng dụng.' : 'Hãy mở Quillmark bằng ứng dụng desktop.';
status.dataset.state = bridge ? 'ok' : 'missing';
