#version 120
#extension GL_ARB_texture_rectangle : enable
// Posterize: each colour channel cut into a few flat levels, as a screen print.
uniform sampler2DRect inputImage;
uniform float inputLevels;  // levels per channel, 2 to 16

void main() {
    vec4 p = texture2DRect(inputImage, gl_TexCoord[0].st);
    vec3 c = p.rgb / max(p.a, 1.0 / 255.0);
    // Equal bands of the 0..1 range, the first shown as 0 and the last as 1.
    float n = floor(inputLevels);
    c = min(floor(c * n), n - 1.0) / (n - 1.0);
    gl_FragColor = vec4(c * p.a, p.a);
}
