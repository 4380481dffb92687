// The widget's own stylesheet comes first, so the component's styles follow it.
import '@xterm/xterm/css/xterm.css'
import { createApp } from 'vue'
import App from './App.vue'

createApp(App).mount('#app')
