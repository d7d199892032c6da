#version 120
#extension GL_ARB_texture_rectangle : enable
// Blur, last pass: the small blurred picture brought back to the camera's size.
uniform sampler2DRect blurred;

void main() {
    gl_FragColor = texture2DRect(blurred, gl_TexCoord[0].st);
}
