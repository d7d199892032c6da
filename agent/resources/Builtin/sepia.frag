#version 120
#extension GL_ARB_texture_rectangle : enable
// Sepia: the picture's brightness toned from dark brown to warm cream, mixed in by inputIntensity.
uniform sampler2DRect inputImage;
uniform float inputIntensity;  // 0: the picture as it is, 1: toned through and through

void main() {
    vec4 p = texture2DRect(inputImage, gl_TexCoord[0].st);
    vec3 c = p.rgb / max(p.a, 1.0 / 255.0);
    float l = dot(c, vec3(0.2126, 0.7152, 0.0722));
    // A slight S-curve first, as printed photographs have.
    l = l * l * (3.0 - 2.0 * l) * 0.4 + l * 0.6;
    vec3 toned = mix(vec3(0.16, 0.08, 0.03), vec3(1.0, 0.92, 0.76), l);
    gl_FragColor = vec4(mix(c, toned, inputIntensity) * p.a, p.a);
}
